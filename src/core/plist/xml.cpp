// The XML form, read with pugixml. pugixml never processes a DTD (the
// DOCTYPE is skipped) and decodes only the predefined entities and character
// references; any other entity reference stays as written, so no input can
// make the reader fetch or expand anything.
#include <pugixml.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "core/plist/plist.h"
#include "core/text/text.h"

namespace quorvand::core::plist {
namespace {

std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// All character data of the element up to its first end tag: its own text
// and, when it holds an element, the text of that element up to that
// element's first end tag (iterative, so nesting costs no stack).
std::string textOf(pugi::xml_node n) {
  std::string out;
  pugi::xml_node cur = n;
  for (;;) {
    pugi::xml_node descend;
    for (pugi::xml_node c = cur.first_child(); c; c = c.next_sibling()) {
      if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
        out += c.value();
      } else if (c.type() == pugi::node_element) {
        descend = c;
        break;
      }
    }
    if (!descend) return out;
    cur = descend;
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal signed 64-bit integer with an optional sign.
Result<int64_t> parseInteger(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail("plist: an integer that is not a 64-bit integer");
  }
  uint64_t mag = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) {
    return Fail("plist: an integer that is not a 64-bit integer");
  }
  if (negative) {
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return Fail("plist: an integer that is not a 64-bit integer");
    return static_cast<int64_t>(0 - mag);
  }
  if (mag > static_cast<uint64_t>(INT64_MAX)) return Fail("plist: an integer that is not a 64-bit integer");
  return static_cast<int64_t>(mag);
}

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A 64-bit floating-point number: decimal or hexadecimal (with a "p"
// exponent) notation, "inf", "infinity" or "nan" in any case, with an
// optional sign. Values too large for the type are refused; values too small
// become zero or subnormal.
Result<double> parseReal(std::string_view s) {
  auto bad = [] { return Fail("plist: a real that is not a number"); };
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty() || body[0] == '+' || body[0] == '-') return bad();
  if (equalsFold(body, "inf") || equalsFold(body, "infinity")) return negative ? -INFINITY : INFINITY;
  if (equalsFold(body, "nan")) return NAN;
  const bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (hex) {
    body.remove_prefix(2);
    if (body.empty() || body[0] == '+' || body[0] == '-' || body.find_first_of("pP") == std::string_view::npos) {
      return bad();
    }
  }
  if (body.find_first_not_of(hex ? "0123456789abcdefABCDEFpP.+-" : "0123456789eE.+-") != std::string_view::npos) {
    return bad();
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v,
                                   hex ? std::chars_format::hex : std::chars_format::general);
  if (ptr != body.data() + body.size()) return bad();
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow with the C library in the "C" locale.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string text = (hex ? "0x" : "") + std::string(body);
    errno = 0;
    v = strtod_l(text.c_str(), nullptr, c_locale);
    if (std::isinf(v)) return bad();
  } else if (ec != std::errc()) {
    return bad();
  }
  return negative ? -v : v;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding (RFC 4648 section 4), white space ignored.
Result<Bytes> parseData(std::string_view s) {
  std::string compact;
  compact.reserve(s.size());
  for (char c : s)
    if (!isSpace(c)) compact.push_back(c);
  auto bad = [] { return Fail("plist: data that is not base64"); };
  if (compact.size() % 4 != 0) return bad();
  Bytes out;
  out.reserve(compact.size() / 4 * 3);
  for (size_t i = 0; i < compact.size(); i += 4) {
    const bool last = i + 4 == compact.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = compact[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return bad();  // data after padding
      v[k] = base64Value(c);
      if (v[k] < 0) return bad();
    }
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

Result<Value> xmlValue(pugi::xml_node n, int depth) {
  if (depth > kMaxDepth) return Fail("plist: nested too deep");
  const std::string_view name = localName(n);
  if (name == "dict") {
    Dict entries;
    std::optional<std::string> key;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      if (localName(c) == "key") {
        key = textOf(c);
        continue;
      }
      if (!key) return Fail("plist: a dict value without a key");
      auto v = xmlValue(c, depth + 1);
      if (!v) return v;
      entries.insert_or_assign(Key(std::move(*key)), std::move(*v));
      key.reset();
    }
    return Value::FromDict(std::move(entries));
  }
  if (name == "array") {
    Array items;
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element) continue;
      auto v = xmlValue(c, depth + 1);
      if (!v) return v;
      items.push_back(std::move(*v));
    }
    return Value::FromArray(std::move(items));
  }
  if (name == "true") return Value::FromBoolean(true);
  if (name == "false") return Value::FromBoolean(false);

  const std::string text = textOf(n);
  if (name == "string") return Value::FromString(text);
  if (name == "integer") {
    auto i = parseInteger(trim(text));
    if (!i) return Fail(i.error());
    return Value::FromInteger(*i);
  }
  if (name == "real") {
    auto r = parseReal(trim(text));
    if (!r) return Fail(r.error());
    return Value::FromReal(*r);
  }
  if (name == "date") {
    auto t = text::ParseRFC3339(trim(text));
    if (!t) return Fail("plist: a date that is not an ISO 8601 time");
    return Value::FromDate(*t);
  }
  if (name == "data") {
    auto d = parseData(text);
    if (!d) return Fail(d.error());
    return Value::FromData(std::move(*d));
  }
  return Fail("plist: an element that is no property list type");
}

// The next node in document order after n, or an empty node.
pugi::xml_node nextInDocument(pugi::xml_node n) {
  if (pugi::xml_node c = n.first_child()) return c;
  while (n) {
    if (pugi::xml_node s = n.next_sibling()) return s;
    n = n.parent();
  }
  return n;
}

int lineAt(std::string_view input, ptrdiff_t offset) {
  const size_t end = std::min(static_cast<size_t>(std::max<ptrdiff_t>(offset, 0)), input.size());
  return 1 + static_cast<int>(std::count(input.begin(), input.begin() + static_cast<ptrdiff_t>(end), '\n'));
}

}  // namespace

Result<Value> parseXML(std::string_view input) {
  pugi::xml_document doc;
  // Default options without DOCTYPE nodes; keep a string that is only white
  // space, which plists preserve.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single;
  const pugi::xml_parse_result r = doc.load_buffer(input.data(), input.size(), options, pugi::encoding_auto);
  switch (r.status) {
    case pugi::status_ok:
      break;
    case pugi::status_no_document_element:
      return Fail("plist: no value");
    case pugi::status_io_error:
    case pugi::status_out_of_memory:
    case pugi::status_internal_error:
    case pugi::status_file_not_found:
      return Fail("plist: the XML cannot be read");
    default:
      // Running out of input inside an element reports at the last byte.
      if (r.offset + 1 >= static_cast<ptrdiff_t>(input.size())) return Fail("plist: the XML ends early");
      return Fail(fmt::format("plist: XML syntax error on line {}", lineAt(input, r.offset)));
  }
  for (pugi::xml_node n = doc.first_child(); n; n = nextInDocument(n)) {
    if (n.type() == pugi::node_element && localName(n) != "plist") return xmlValue(n, 0);
  }
  return Fail("plist: no value");
}

}  // namespace quorvand::core::plist
