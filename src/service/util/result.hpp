#pragma once
// Errors are values: every fallible operation that crosses a unit boundary
// returns Result<T>, holding either the value or an Error with its message.

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace tz61 {

struct Error {
  std::string message;
};

template <class T>
using Result = tl::expected<T, Error>;

// Makes the failing side of a Result: `return Fail("dns: short read");`
inline tl::unexpected<Error> Fail(std::string message) { return tl::unexpected<Error>(Error{std::move(message)}); }

}  // namespace tz61
