/*
 * Builds errors as shared nodes and searches them. Each factory here makes a new node, and so a
 * new identity; Is compares nodes, never messages.
 */
#include "core/error.h"

namespace quorvand::core {

Error::Error(std::string message) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
}

Error Error::Wrap(std::string message, Error cause) {
  Error e(std::move(message));
  e.node_->causes.push_back(std::move(cause));
  return e;
}

Error Error::WrapPrefix(std::string_view prefix, Error cause) {
  std::string msg(prefix);
  msg += cause.Message();
  // cause may be moved only now, after its message has been copied into msg.
  return Wrap(std::move(msg), std::move(cause));
}

Error Error::Join(std::vector<Error> errors) {
  std::string msg;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) msg += '\n';
    msg += errors[i].Message();
  }
  Error e(std::move(msg));
  e.node_->causes = std::move(errors);
  return e;
}

bool Is(const Error& err, const Error& target) {
  // A match at any depth ends the search.
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

}  // namespace quorvand::core
