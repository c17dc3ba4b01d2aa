#include "service/http/gzip.hpp"

// Input pointers to const data.
#define ZLIB_CONST
#include <zlib.h>

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/exposition_fixture.hpp"
#include "support/gunzip.hpp"

namespace tz61 {
namespace {

using testing::Gunzip;
using testing::kFixtureText;

TEST(ExpositionGzip, RoundTrip) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += std::string(kFixtureText, 50) + std::to_string(i);
  // Incompressible input checks the path where the first output buffer is tight.
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 300000; ++i) {
    x = x * 1664525u + 1013904223u;
    noise += static_cast<char>(x >> 24);
  }
  for (const std::string& input : {std::string(), std::string(kFixtureText), big, noise}) {
    const auto zipped = Gzip(input);
    ASSERT_TRUE(zipped);
    ASSERT_GE(zipped->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*zipped)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*zipped)[1]), 0x8b);
    EXPECT_EQ(Gunzip(*zipped), input);
  }
  EXPECT_LT(Gzip(big)->size(), big.size() / 4);
}

// The compressor is kept per thread and reset between uses: every stream is
// the one a fresh compressor at the default level makes.
TEST(ExpositionGzip, KeptCompressorWritesWhatAFreshOneWrites) {
  const auto fresh = [](const std::string& data) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, data.size()), '\0');
    stream.next_in = reinterpret_cast<const Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    return out;
  };
  std::string big;
  for (int i = 0; i < 3000; ++i)
    big += "tz61_dns_soa{addr=\"10.61.0." + std::to_string(i % 250) + ":53\"} " + std::to_string(i) + "\n";
  const std::vector<std::string> inputs = {big, std::string(kFixtureText), std::string(), big.substr(0, 70000), "x"};
  const auto run = [&] {
    int wrong = 0;
    for (int round = 0; round < 3; ++round) {
      for (const auto& input : inputs) {
        const auto zipped = Gzip(input);
        if (!zipped || *zipped != fresh(input)) ++wrong;
      }
    }
    return wrong;
  };
  EXPECT_EQ(run(), 0);
  auto other = std::async(std::launch::async, run);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(other.get(), 0);
}

// Pieces compressed apart, some now and some before, one of them twice and
// one empty, make one member that decodes to the data in order; so do no
// pieces at all. The header is zlib's own.
TEST(ExpositionGzip, PiecesJoinIntoOneMember) {
  std::string big;
  for (int i = 0; i < 5000; ++i) big += "tz61_dns_rtt{name=\"ns" + std::to_string(i) + ".tz61\"} 0.25\n";
  const auto kept = DeflatePiece(big);
  const auto small = DeflatePiece(kFixtureText);
  const auto empty = DeflatePiece("");
  ASSERT_TRUE(kept && small && empty);
  EXPECT_EQ(kept->size, big.size());
  EXPECT_LT(kept->deflated.size(), big.size() / 4);

  std::string joined;
  GzipMember member(joined);
  ASSERT_TRUE(member.Deflate("# first, compressed now\n"));
  member.Append(*kept);
  member.Append(*empty);
  ASSERT_TRUE(member.Deflate(""));
  member.Append(*small);
  member.Append(*kept);
  ASSERT_TRUE(member.Deflate("last\n"));
  member.Finish();
  EXPECT_EQ(Gunzip(joined), "# first, compressed now\n" + big + std::string(kFixtureText) + big + "last\n");
  EXPECT_EQ(joined.substr(0, 10), Gzip("x")->substr(0, 10));

  std::string none;
  GzipMember nothing(none);
  nothing.Finish();
  EXPECT_EQ(Gunzip(none), "");
}

}  // namespace
}  // namespace tz61
