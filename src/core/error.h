// Error values with causes and identity.
//
// An Error carries a message, the errors it wraps (its causes) and an
// identity. Sentinel errors (ErrNoData and the like) are made once with
// Error::Sentinel and compared by identity through Is(), never by text.
// Wrapping keeps every cause reachable, so Is() and As() look through any
// number of wrapping layers, and through every branch of a joined error.
//
// Errors are immutable and cheap to copy (one shared pointer); they are safe
// to share between threads. An Error never means "no error": operations that
// can fail return Result<T> (std::expected<T, Error>), Result<void> when
// there is no value.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace quorvand::core {

class Error {
 public:
  // A plain error with its own identity.
  explicit Error(std::string message);

  // A sentinel: an error value defined once and tested with Is().
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // An error whose message is `message` (written in full by the caller,
  // usually ending with the cause's text) and whose cause is `cause`.
  static Error Wrap(std::string message, Error cause);

  // "prefix" + cause.Message(), wrapping cause: the form of "--log-file: %w".
  static Error WrapPrefix(std::string_view prefix, Error cause);

  // Several errors as one: the messages joined by newlines; Is() and As()
  // look into each of them.
  static Error Join(std::vector<Error> errors);

  // An error that carries a typed detail that As<T>() hands back.
  template <typename T>
  static Error WithDetail(std::string message, T detail, std::vector<Error> causes = {}) {
    Error e(std::move(message));
    e.node_->causes = std::move(causes);
    e.node_->detail = std::make_shared<const T>(std::move(detail));
    e.node_->detail_type = std::type_index(typeid(T));
    return e;
  }

  const std::string& Message() const { return node_->message; }
  // The errors this one wraps directly (empty for a leaf).
  const std::vector<Error>& Causes() const { return node_->causes; }

  // True when this error and other are the same value (same identity).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // Typed detail of this error itself (not its causes), or nullptr.
  template <typename T>
  const T* Detail() const {
    if (!node_->detail || node_->detail_type != std::type_index(typeid(T))) return nullptr;
    return static_cast<const T*>(node_->detail.get());
  }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const void> detail;
    std::type_index detail_type = std::type_index(typeid(void));
  };
  std::shared_ptr<Node> node_;
};

// True when err or any error it wraps (depth first) is target.
bool Is(const Error& err, const Error& target);

// The first detail of type T found in err or the errors it wraps, or nullptr.
template <typename T>
const T* As(const Error& err) {
  if (const T* d = err.Detail<T>()) return d;
  for (const Error& c : err.Causes()) {
    if (const T* d = As<T>(c)) return d;
  }
  return nullptr;
}

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for the failed side of a Result: `return Fail("x: bad");`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// The success value of Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace quorvand::core
