#pragma once
// Decompressing a gzip body in the tests, with zlib's inflate.

#include <string>

namespace tz61::testing {

// The data of one gzip stream. A test failure when the stream is broken or
// bytes follow it.
std::string Gunzip(const std::string& data);

}  // namespace tz61::testing
