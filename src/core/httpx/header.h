// Header: the header fields of an HTTP request or response, as the client
// keeps them.
//
// Names are kept in canonical form ("content-type" becomes "Content-Type":
// hyphen-separated words, each capitalised), so lookups do not depend on
// how a caller or a peer wrote a name. A name holds a list of values in the
// order they were added. Iteration is in name order. A Header is a value;
// it is not safe to change one from several threads at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvand::core::httpx {

// s without the white space (blank, tab, CR, LF, VT, FF) around it.
std::string_view TrimSpace(std::string_view s);

// The canonical form of a header name; a name holding a blank or a byte
// that is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of name, or the empty text.
  std::string Get(std::string_view name) const;
  // Every value of name (empty when none).
  const std::vector<std::string>& Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string value);
  // Appends value to the values of name.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  bool empty() const { return fields_.empty(); }
  Map::const_iterator begin() const { return fields_.begin(); }
  Map::const_iterator end() const { return fields_.end(); }
  const Map& Fields() const { return fields_; }
  bool operator==(const Header&) const = default;

 private:
  Map fields_;
};

}  // namespace quorvand::core::httpx
