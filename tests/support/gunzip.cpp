/*
 * Unpacks a whole gzip stream held in memory, 16 KiB at a time, and reports damaged, cut or
 * trailing input as test failures.
 */
#include "support/gunzip.hpp"

// Input pointers to const data.
#define ZLIB_CONST
#include <zlib.h>

#include <gtest/gtest.h>

namespace tz61::testing {

std::string Gunzip(const std::string& data) {
  z_stream stream{};
  // Window bits 15 allow the largest window; adding 16 makes zlib accept only a gzip wrapper.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  stream.next_in = reinterpret_cast<const Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u) << "bytes after the gzip stream";
  inflateEnd(&stream);
  return out;
}

}  // namespace tz61::testing
