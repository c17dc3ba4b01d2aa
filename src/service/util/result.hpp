#pragma once
// Errors are values: every fallible operation that crosses a unit boundary
// returns Result<T>, holding either the value or an Error with its message
// and its kind. Most callers only ask whether a failure came; the kind is for
// those that must tell failures apart.

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace tz61 {

enum class ErrorKind {
  kFailed,      // a failure that no caller tells apart from others
  kNoAnswer,    // a request got no answer (lookup, connection, time-out, broken answer, redirects)
  kUnreadBody,  // an answer came, and reading its body failed
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::kFailed;
};

template <class T>
using Result = tl::expected<T, Error>;

// Makes the failing side of a Result: `return Fail("dns: short read");`
inline tl::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kFailed) {
  return tl::unexpected<Error>(Error{std::move(message), kind});
}

// Passes a failure up as it came: `if (!made) return Forward(made);`
template <class T>
tl::unexpected<Error> Forward(const Result<T>& failed) {
  return tl::unexpected<Error>(failed.error());
}

}  // namespace tz61
