// Error values: a message chain with a reachable cause.
//
// An Error is either empty ("no error", the default) or points at an immutable
// node holding the full message text, an optional cause, an optional kind tag
// and code, and (for joined errors) the list of joined errors. Copies share
// the node, so a sentinel created once can be recognised anywhere in a chain
// by identity with Is().
//
//   Error Wrap("parse config", err)   -> "parse config: <err text>", cause err
//   Error Join({a, b})                -> "<a>\n<b>"
//   Is(err, kSentinel)                -> walks causes and joined errors
//   Find(err, ErrorKind::kStatus)     -> first error of that kind in the chain
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavrune {

// Kind tags that callers test for ("is this a status error?"). Packages add
// meaning through the code and message; the tag itself stays small.
enum class ErrorKind {
  kGeneric = 0,
  kNotExist,     // a missing file or key; code may carry the OS error number
  kOs,           // an operating-system failure; code is errno or the Windows error
  kTimeout,      // a time limit ran out
  kCanceled,     // the operation was cancelled
  kStatus,       // an HTTP reply outside 2xx; code is the status
  kRetryable,    // the controller asked to wait; code is the delay in seconds
  kQuarantined,  // terminal batches were isolated
  kUnavailable,  // the facility does not exist on this platform or build
  kExitCode,     // carries the exit code this process should end with; code is it
  kChildExit,    // a child process ended unsuccessfully; code is its exit code
};

class Error {
 public:
  Error() = default;

  // A new error with this exact text.
  static Error New(std::string message, ErrorKind kind = ErrorKind::kGeneric, int64_t code = 0);
  // An error whose text is `message` and whose cause is `cause`. The text is
  // taken as is: callers that want "prefix: cause" use Wrap.
  static Error WithCause(std::string message, Error cause, ErrorKind kind = ErrorKind::kGeneric,
                         int64_t code = 0);
  // An operating-system error: "<what>: <system text>", kind kOs (or
  // kNotExist when the number means a missing file), code = the number.
  static Error Os(std::string_view what, int64_t os_code, std::string system_text,
                  bool not_exist = false);
  // A new error that also carries a value for the package that made it (for
  // example the parts of an HTTP status error), read back with detail().
  static Error WithDetail(std::string message, ErrorKind kind, int64_t code, std::any detail);
  // Both: a cause that stays reachable and a value for the package.
  static Error WithCauseAndDetail(std::string message, Error cause, ErrorKind kind, int64_t code,
                                  std::any detail);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // Full text of the chain ("" when there is no error).
  const std::string& message() const;
  ErrorKind kind() const;
  int64_t code() const;
  // The wrapped error, or an empty Error.
  Error cause() const;
  // The joined errors, when this error was built by Join.
  const std::vector<Error>& joined() const;
  // The value given to WithDetail (empty otherwise).
  const std::any& detail() const;

  // Same node (identity), as for sentinels.
  bool same(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;

  friend Error Join(const std::vector<Error>& errors);
};

// "<prefix>: <cause text>", keeping cause reachable. Wrap of no error is no error.
Error Wrap(std::string_view prefix, const Error& cause);
// "<text of each>\n...", skipping empty errors; no error when all are empty;
// a single error is returned as it is.
Error Join(const std::vector<Error>& errors);
// True when `target` (by identity) is err or appears in its causes or joined errors.
bool Is(const Error& err, const Error& target);
// The first error of the given kind in the chain, or an empty Error.
Error Find(const Error& err, ErrorKind kind);
inline bool IsKind(const Error& err, ErrorKind kind) {
  return !Find(err, kind).ok();
}

// Value or error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // The error, or an empty Error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tavrune
