/*
 * Feeds a body to a BodySink in pieces, plain or gzipped, and checks what comes out. Each case
 * passes its pieces to Append in order, calls Finish if none failed, and then expects either the
 * whole text from Take or an error containing a given phrase.
 */
#include "http_client/body_sink.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_fixture.hpp"

namespace tz61 {
namespace {

using testing::Gzip;
using ::testing::HasSubstr;

// The text is 16 bytes long, so a limit of 16 lets it through and a limit of 15 must fail with
// "longer than 15 bytes".
TEST(BodySink, PiecesLimitsAndGzip) {
  const std::string text = R"({"Commit":"abc"})";
  const std::string zipped = Gzip(text);
  const struct {
    const char* name;
    bool gzip;
    size_t limit;
    std::vector<std::string> pieces;
    std::optional<std::string> body;  // nothing: an error
    const char* error = "";
  } cases[] = {
      {"plain in pieces", false, 64, {"{\"Commit\"", ":\"abc\"}"}, text},
      {"plain at the limit", false, text.size(), {text}, text},
      {"plain one byte over", false, text.size() - 1, {text}, std::nullopt, "longer than 15 bytes"},
      {"gzip byte by byte", true, 64,
       [&] {
         // One-byte pieces split the gzip header, data and trailer across Append calls, so
         // decoding has to carry its state from one call to the next.
         std::vector<std::string> bytes;
         for (const char c : zipped) bytes.emplace_back(1, c);
         return bytes;
       }(),
       text},
      {"two gzip members", true, 64, {Gzip("{\"Commit\":") + Gzip("\"abc\"}")}, text},
      {"gzip over the limit once decoded", true, 8, {zipped}, std::nullopt, "longer than 8 bytes"},
      {"gzip cut short", true, 64, {zipped.substr(0, 12)}, std::nullopt, "gzip: the compressed body ends early"},
      {"not gzip", true, 64, {text}, std::nullopt, "gzip: "},
      {"empty gzip body", true, 64, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BodySink sink(c.limit, c.gzip);
    std::optional<std::string> error;
    for (const auto& piece : c.pieces) {
      error = sink.Append(piece.data(), piece.size());
      if (error) break;
    }
    // Finish is skipped after a failed Append, so the first error is the one checked.
    if (!error) error = sink.Finish();
    if (c.body) {
      // The message is streamed only when the expectation fails, which is when error holds a value
      // to dereference.
      EXPECT_FALSE(error.has_value()) << *error;
      EXPECT_EQ(sink.Take(), *c.body);
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_THAT(*error, HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace tz61
