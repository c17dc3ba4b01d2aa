#include "http_wire/message_reader.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tz61 {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A small budget, so that the fixtures stay small.
const ReadBudget kBudget{.header_bytes = 1024, .line_bytes = 64, .trailer_bytes = 256};

// Hands out its bytes at most `piece` at a time, then the end of the
// stream; counts what it handed out and checks that the reader never holds
// more than its budget.
class PieceStream {
 public:
  PieceStream(std::string bytes, size_t piece, const MessageReader& reader)
      : bytes_(std::move(bytes)), piece_(piece), reader_(reader) {}

  size_t read_some(const asio::mutable_buffer& room, beast::error_code& ec) {
    EXPECT_LE(reader_.held(), kBudget.Capacity());
    EXPECT_GT(room.size(), 0u) << "no room to read into";
    if (sent_ == bytes_.size()) {
      ec = asio::error::eof;
      return 0;
    }
    const size_t n = std::min({room.size(), piece_, bytes_.size() - sent_});
    asio::buffer_copy(room, asio::buffer(bytes_.data() + sent_, n));
    sent_ += n;
    ec = {};
    return n;
  }
  size_t sent() const { return sent_; }

 private:
  std::string bytes_;
  size_t piece_;
  const MessageReader& reader_;
  size_t sent_ = 0;
};

std::string Repeat(std::string_view part, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += part;
  return out;
}

const std::string kChunkedRequest = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kChunkedAnswer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

struct Outcome {
  beast::error_code ec;
  size_t sent = 0;  // bytes the peer had sent when reading ended
  std::string body;
};

template <bool isRequest>
Outcome Read(const std::string& bytes, size_t piece) {
  MessageReader reader(kBudget);
  PieceStream stream(bytes, piece, reader);
  http::parser<isRequest, http::string_body> parser;
  parser.body_limit(boost::none);
  Outcome out;
  out.ec = ReadFrom(stream, reader, parser, true, 4096);
  if (!out.ec) out.ec = ReadFrom(stream, reader, parser, false, 4096);
  out.sent = stream.sent();
  if (!out.ec) out.body = parser.get().body();
  return out;
}

// Every part of a message that may grow without end has its limit: a
// message within every limit is read whole, in any pieces; one part past its
// limit fails as soon as the bytes held show it, with the overrun that names
// the part, and the reader never holds more than its budget.
TEST(MessageReaderTest, EachPartOfAMessageHasItsLimit) {
  const std::string line_at_limit = "5;" + std::string(kBudget.line_bytes - 2, 'e');  // 64 bytes before CRLF
  struct Case {
    std::string name;
    bool request;
    std::string bytes;
    std::optional<Overrun> overrun;  // nothing: read whole
  };
  const std::vector<Case> cases = {
      {"chunks, extensions and trailers within the limits", true,
       kChunkedRequest + line_at_limit + "\r\nhello\r\n0;x=\"q\"\r\n" + Repeat("X: 1234567890\r\n", 16) + "\r\n",
       std::nullopt},
      {"an answer the same way", false, kChunkedAnswer + line_at_limit + "\r\nhello\r\n0\r\nX: y\r\n\r\n",
       std::nullopt},
      {"a header at its limit", true,
       "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(kBudget.header_bytes - 32, 'h') + "\r\n\r\n", std::nullopt},
      {"a header past its limit", true, "GET / HTTP/1.1\r\nX: " + std::string(2 * kBudget.header_bytes, 'h'),
       Overrun::kHeader},
      {"a chunk-size line of zeros", true, kChunkedRequest + std::string(1000, '0'), Overrun::kChunkLine},
      {"a chunk extension", false, kChunkedAnswer + "1;" + std::string(1000, 'a'), Overrun::kChunkLine},
      {"a quoted extension value", true, kChunkedRequest + "1;x=\"" + std::string(1000, 'a'), Overrun::kChunkLine},
      {"a chunk line after chunk-data", true, kChunkedRequest + "2\r\nab\r\n1;" + std::string(1000, 'a'),
       Overrun::kChunkLine},
      {"a last chunk's line that ended", false, kChunkedAnswer + "0;" + std::string(100, 'a') + "\r\n",
       Overrun::kChunkLine},
      {"a trailer field", true, kChunkedRequest + "0\r\nX: " + std::string(1000, 'a'), Overrun::kTrailerField},
      {"a long trailer field that ended", false, kChunkedAnswer + "0\r\nX: " + std::string(100, 'a') + "\r\nY: b\r\n",
       Overrun::kTrailerField},
      {"endless short trailer fields", true, kChunkedRequest + "0\r\n" + Repeat("X: a\r\n", 1000), Overrun::kTrailers},
  };
  for (const auto& c : cases) {
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{100}, size_t{4096}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      const Outcome out = c.request ? Read<true>(c.bytes, piece) : Read<false>(c.bytes, piece);
      if (!c.overrun) {
        EXPECT_FALSE(out.ec) << out.ec.message() << " after " << out.sent;
        EXPECT_EQ(out.body, c.bytes.find("hello") == std::string::npos ? "" : "hello");
        continue;
      }
      Overrun overrun{};
      ASSERT_TRUE(IsOverrun(out.ec, overrun) || (c.overrun == Overrun::kHeader && out.ec == http::error::header_limit))
          << out.ec.message();
      if (IsOverrun(out.ec, overrun)) {
        EXPECT_EQ(overrun, *c.overrun) << out.ec.message();
      }
      // At once: within a piece of the part's limit.
      EXPECT_LE(out.sent, kChunkedRequest.size() + kBudget.header_bytes + kBudget.trailer_bytes + piece);
      if (c.overrun != Overrun::kHeader && c.overrun != Overrun::kTrailers) {
        EXPECT_LE(out.sent, kChunkedRequest.size() + 16 + kBudget.line_bytes + piece);
      }
    }
  }
}

// Bytes after a message stay for the next one; the end of the connection
// ends a body that runs to it, and is told apart from one cut short.
TEST(MessageReaderTest, PipelinedBytesStayAndTheEndOfTheConnection) {
  MessageReader reader(kBudget);
  const std::string two = "GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n";
  PieceStream stream(two, 4096, reader);
  for (const char* target : {"/a", "/b"}) {
    http::request_parser<http::empty_body> parser;
    reader.NewMessage();
    ASSERT_FALSE(ReadFrom(stream, reader, parser, false, 4096));
    EXPECT_EQ(parser.get().target(), target);
  }
  EXPECT_EQ(reader.held(), 0u);
  http::request_parser<http::empty_body> after;
  EXPECT_EQ(ReadFrom(stream, reader, after, false, 4096), http::error::end_of_stream);

  // An answer without a length runs to the end of the connection.
  EXPECT_FALSE(Read<false>("HTTP/1.0 200 OK\r\n\r\nall of it", 3).ec);
  EXPECT_EQ(Read<false>("HTTP/1.0 200 OK\r\n\r\nall of it", 3).body, "all of it");
  EXPECT_EQ(Read<false>(kChunkedAnswer + "5\r\nhel", 3).ec, http::error::partial_message);
}

TEST(MessageReaderTest, OverrunsNameThePartAndItsLimit) {
  const ReadBudget budget;
  EXPECT_EQ(budget.Capacity(), 64u * 1024);
  EXPECT_EQ(OverrunText(Overrun::kChunkLine, budget), "a chunk-size line is longer than 4096 bytes");
  EXPECT_EQ(OverrunText(Overrun::kTrailers, budget), "the trailer section is longer than 16384 bytes");
  EXPECT_EQ(MakeErrorCode(Overrun::kTrailerField).message(), "a trailer field is too long");
  Overrun overrun{};
  EXPECT_FALSE(IsOverrun(http::error::header_limit, overrun));
}

}  // namespace
}  // namespace tz61
