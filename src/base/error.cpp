/*
 * Builds immutable, shared error nodes. Each factory fills the message, kind, code and, where
 * given, a cause or detail value. Accessors on an empty Error return defaults. Wrap prefixes a
 * cause's text and Join merges non-empty errors. Walk searches depth-first and backs both Is
 * (match by identity) and Find (match by kind).
 */
#include "base/error.h"

namespace tavrune {

struct Error::Node {
  std::string message;
  ErrorKind kind = ErrorKind::kGeneric;
  int64_t code = 0;
  Error cause;
  std::vector<Error> joined;
  std::any detail;
};

namespace {
// Shared empties let the reference-returning accessors work on an empty Error.
const std::string kEmpty;
const std::vector<Error> kNoErrors;
const std::any kNoDetail;
}  // namespace

Error Error::New(std::string message, ErrorKind kind, int64_t code) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->kind = kind;
  node->code = code;
  return Error(std::move(node));
}

Error Error::WithCause(std::string message, Error cause, ErrorKind kind, int64_t code) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->kind = kind;
  node->code = code;
  node->cause = std::move(cause);
  return Error(std::move(node));
}

Error Error::WithDetail(std::string message, ErrorKind kind, int64_t code, std::any detail) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->kind = kind;
  node->code = code;
  node->detail = std::move(detail);
  return Error(std::move(node));
}

Error Error::WithCauseAndDetail(std::string message, Error cause, ErrorKind kind, int64_t code,
                                std::any detail) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->kind = kind;
  node->code = code;
  node->cause = std::move(cause);
  node->detail = std::move(detail);
  return Error(std::move(node));
}

Error Error::Os(std::string_view what, int64_t os_code, std::string system_text, bool not_exist) {
  std::string text(what);
  // An empty `what` leaves just the system text, with no leading ": ".
  if (!text.empty()) text += ": ";
  text += system_text;
  return New(std::move(text), not_exist ? ErrorKind::kNotExist : ErrorKind::kOs, os_code);
}

const std::string& Error::message() const { return node_ ? node_->message : kEmpty; }
ErrorKind Error::kind() const { return node_ ? node_->kind : ErrorKind::kGeneric; }
int64_t Error::code() const { return node_ ? node_->code : 0; }
Error Error::cause() const { return node_ ? node_->cause : Error(); }
const std::vector<Error>& Error::joined() const { return node_ ? node_->joined : kNoErrors; }
const std::any& Error::detail() const { return node_ ? node_->detail : kNoDetail; }

Error Wrap(std::string_view prefix, const Error& cause) {
  // Wrapping no error gives no error, so callers can wrap a result without checking it first.
  if (cause.ok()) return Error();
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return Error::WithCause(std::move(text), cause);
}

Error Join(const std::vector<Error>& errors) {
  std::vector<Error> kept;
  for (const auto& e : errors) {
    if (!e.ok()) kept.push_back(e);
  }
  if (kept.empty()) return Error();
  // A single remaining error is returned itself, keeping its identity for Is.
  if (kept.size() == 1) return kept.front();
  auto node = std::make_shared<Error::Node>();
  for (size_t i = 0; i < kept.size(); ++i) {
    // Example: Join({a, empty, b}) gives "a\nb" with joined {a, b}.
    if (i > 0) node->message += '\n';
    node->message += kept[i].message();
  }
  node->joined = std::move(kept);
  return Error(std::move(node));
}

namespace {
template <typename Pred>
Error Walk(const Error& err, const Pred& pred, int depth = 0) {
  // Chains deeper than 256 steps are not searched further and count as no match.
  if (err.ok() || depth > 256) return Error();
  if (pred(err)) return err;
  // Joined errors are searched before the cause, in order, and the first hit wins.
  for (const auto& j : err.joined()) {
    Error hit = Walk(j, pred, depth + 1);
    if (!hit.ok()) return hit;
  }
  return Walk(err.cause(), pred, depth + 1);
}
}  // namespace

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err.
  if (target.ok()) return err.ok();
  return !Walk(err, [&](const Error& e) { return e.same(target); }).ok();
}

Error Find(const Error& err, ErrorKind kind) {
  return Walk(err, [&](const Error& e) { return e.kind() == kind; });
}

}  // namespace tavrune
