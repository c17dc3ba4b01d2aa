#include "http_client/answer_reader.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "support/http_fixture.hpp"

namespace tz61 {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::Eq;
using testing::Gzip;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::StartsWith;

constexpr char kPeer[] = "192.0.2.1:80";
// The client reads at most this much at a time.
constexpr size_t kReadSize = 64 * 1024;
// A small budget, so that the answers that outgrow it stay small.
const ReadBudget kBudget{.header_bytes = 1024, .line_bytes = 64, .trailer_bytes = 256};
// The sizes of the pieces the bytes come in; 0: as much as the reader has
// room for.
constexpr size_t kPieces[] = {1, 2, 7, 64, 0};

// How the connection ends once the bytes given have come: the peer closes
// it, it is reset, or the time is up.
enum class Then { kClose, kReset, kTimeOut };

struct Outcome {
  AnswerReader::State state = AnswerReader::State::kNeedBytes;
  std::optional<Answer> answer;  // when done
  std::optional<Error> failure;  // when failed
  bool keep_alive = false;
  bool unanswered = false;
};

// Reads one answer with `reader` from `bytes` (what is taken is removed),
// `piece` bytes at a time, as the client does: bytes committed into Room(),
// then Take(); once the bytes have run out, the end `then` says.
Outcome ReadAnswer(MessageReader& reader, std::string_view& bytes, size_t piece, size_t body_limit,
                   Then then = Then::kClose) {
  AnswerReader answer(reader, kPeer, body_limit);
  Outcome out;
  out.state = answer.Take();
  while (out.state == AnswerReader::State::kNeedBytes) {
    EXPECT_LE(reader.held(), reader.budget().Capacity());
    if (bytes.empty()) {
      switch (then) {
        case Then::kClose:
          out.state = answer.Closed();
          break;
        case Then::kReset:
          out.state = answer.Broken(boost::asio::error::connection_reset);
          break;
        case Then::kTimeOut:
          out.state = answer.TimedOut(1s);
          break;
      }
      EXPECT_NE(out.state, AnswerReader::State::kNeedBytes) << "the end of the connection ends every answer";
      break;
    }
    const boost::asio::mutable_buffer room = reader.Room(kReadSize);
    EXPECT_GT(room.size(), 0u) << "no room to read into";
    size_t got = std::min(room.size(), bytes.size());
    if (piece != 0) got = std::min(got, piece);
    std::memcpy(room.data(), bytes.data(), got);
    bytes.remove_prefix(got);
    reader.Commit(got);
    out.state = answer.Take();
  }
  if (out.state == AnswerReader::State::kDone) {
    out.keep_alive = answer.KeepAlive();
    out.answer = answer.TakeAnswer();
  } else if (out.state == AnswerReader::State::kFailed) {
    out.failure = answer.failure();
    out.unanswered = answer.Unanswered();
  }
  return out;
}

std::string Repeat(std::string_view part, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += part;
  return out;
}

const std::string kText = R"({"Commit":"ABC"})";
const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kChunked = kOk + "Transfer-Encoding: chunked\r\n";

// A chunk's size as its line writes it.
std::string HexSize(size_t n) {
  char text[20];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

std::string WithLength(const std::string& head, const std::string& body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What an answer shape gives: the answer, or the failure's kind and message.
struct Expected {
  unsigned status = 200;
  std::optional<std::string> location = std::nullopt;
  std::string body = "";
  bool keep_alive = true;
};
struct Failure {
  ErrorKind kind;
  Matcher<const std::string&> message;
  bool unanswered = false;
};

struct Case {
  std::string name;
  std::string bytes;
  std::variant<Expected, Failure> outcome;
  Then then = Then::kClose;
  size_t body_limit = 1 << 20;
};

void Check(const Case& c) {
  for (const size_t piece : kPieces) {
    SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
    MessageReader reader(kBudget);
    std::string_view bytes = c.bytes;
    const Outcome out = ReadAnswer(reader, bytes, piece, c.body_limit, c.then);
    if (const auto* expected = std::get_if<Expected>(&c.outcome)) {
      ASSERT_EQ(out.state, AnswerReader::State::kDone) << (out.failure ? out.failure->message : "");
      EXPECT_EQ(out.answer->status, expected->status);
      EXPECT_EQ(out.answer->location, expected->location);
      EXPECT_EQ(out.answer->body, expected->body);
      EXPECT_EQ(out.keep_alive, expected->keep_alive);
      EXPECT_TRUE(bytes.empty()) << "left unread: " << bytes.size();
      continue;
    }
    const auto& failure = std::get<Failure>(c.outcome);
    ASSERT_EQ(out.state, AnswerReader::State::kFailed) << (out.answer ? out.answer->body : "");
    EXPECT_EQ(out.failure->kind, failure.kind) << out.failure->message;
    EXPECT_THAT(out.failure->message, failure.message);
    EXPECT_EQ(out.unanswered, failure.unanswered);
  }
}

TEST(AnswerReader, BodiesByTheirFraming) {
  const std::string chunked_with_extensions = kChunked + "\r\n" + "4;a=b;q=\"x y\"\r\n{\"Co\r\n" +
                                              "c\r\nmmit\":\"ABC\"}\r\n0;last\r\nX-Trailer: 1\r\nY: 2\r\n\r\n";
  const std::vector<Case> cases = {
      {"Content-Length", WithLength(kOk, kText), Expected{.body = kText}},
      {"Content-Length 0", WithLength(kOk, ""), Expected{.body = ""}},
      {"Connection: close", WithLength(kOk + "Connection: close\r\n", kText),
       Expected{.body = kText, .keep_alive = false}},
      {"HTTP/1.0", WithLength("HTTP/1.0 200 OK\r\n", kText), Expected{.body = kText, .keep_alive = false}},
      {"HTTP/1.0 with keep-alive", WithLength("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n", kText),
       Expected{.body = kText}},
      {"chunked with extensions and trailers", chunked_with_extensions, Expected{.body = kText}},
      {"chunked, the chunk size in upper-case hex",
       kChunked + "\r\n" + "1A\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n", Expected{.body = std::string(26, 'z')}},
      {"close-delimited", "HTTP/1.0 200 OK\r\n\r\n" + kText, Expected{.body = kText, .keep_alive = false}},
      {"close-delimited in HTTP/1.1", kOk + "\r\n" + kText, Expected{.body = kText, .keep_alive = false}},
      {"the status is not examined", WithLength("HTTP/1.1 500 Internal Server Error\r\n", kText),
       Expected{.status = 500, .body = kText}},
      {"a body cut short", kOk + "Content-Length: 20\r\n\r\n" + kText,
       Failure{ErrorKind::kUnreadBody, Eq("reading the body from 192.0.2.1:80: partial message")}},
      {"a chunked body cut short", kChunked + "\r\n" + "10\r\n" + kText,
       Failure{ErrorKind::kUnreadBody, Eq("reading the body from 192.0.2.1:80: partial message")}},
      {"a body reset", kOk + "Content-Length: 20\r\n\r\n" + kText,
       Failure{ErrorKind::kUnreadBody, Eq("reading the body from 192.0.2.1:80: connection reset by peer")},
       Then::kReset},
      {"a body that stalls", kOk + "Content-Length: 20\r\n\r\n" + kText,
       Failure{ErrorKind::kUnreadBody, Eq("timed out after 1s reading the body (16 bytes so far)")}, Then::kTimeOut},
      // The body's end would be in doubt.
      {"a length and chunked together",
       kOk + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       Failure{ErrorKind::kNoAnswer, Eq("reading the answer from 192.0.2.1:80: bad Transfer-Encoding")}},
      {"a bad chunk size", kChunked + "\r\n" + "zzzz\r\n",
       Failure{ErrorKind::kUnreadBody, StartsWith("reading the body from 192.0.2.1:80: bad chunk")}},
      {"a chunk-size line over its limit", kChunked + "\r\n" + "1;" + std::string(100, 'a'),
       Failure{ErrorKind::kUnreadBody,
               Eq("reading the body from 192.0.2.1:80: a chunk-size line is longer than 64 bytes")}},
      {"trailers over their limit", kChunked + "\r\n" + "0\r\n" + Repeat("X: a\r\n", 60),
       Failure{ErrorKind::kUnreadBody,
               Eq("reading the body from 192.0.2.1:80: the trailer section is longer than 256 bytes")}},
  };
  for (const auto& c : cases) Check(c);
}

TEST(AnswerReader, BodyLimitCountsDecodedBytes) {
  const std::string zipped = Gzip(kText);
  const std::vector<Case> cases = {
      {"at the limit", WithLength(kOk, kText), Expected{.body = kText}, Then::kClose, kText.size()},
      {"one byte over", WithLength(kOk, kText),
       Failure{ErrorKind::kUnreadBody, Eq("response body is longer than 15 bytes")}, Then::kClose, kText.size() - 1},
      {"chunked, one byte over",
       kChunked + "\r\n" + "8\r\n" + kText.substr(0, 8) + "\r\n8\r\n" + kText.substr(8) + "\r\n0\r\n\r\n",
       Failure{ErrorKind::kUnreadBody, Eq("response body is longer than 15 bytes")}, Then::kClose, kText.size() - 1},
      {"close-delimited, one byte over", kOk + "\r\n" + kText,
       Failure{ErrorKind::kUnreadBody, Eq("response body is longer than 15 bytes")}, Then::kClose, kText.size() - 1},
      // Compressed, the body is shorter than the limit; decoded, it is not.
      {"gzip over the limit once decoded", WithLength(kOk + "Content-Encoding: gzip\r\n", Gzip(std::string(200, ' '))),
       Failure{ErrorKind::kUnreadBody, Eq("response body is longer than 100 bytes")}, Then::kClose, 100},
      {"gzip at the limit once decoded", WithLength(kOk + "Content-Encoding: gzip\r\n", zipped),
       Expected{.body = kText}, Then::kClose, kText.size()},
  };
  for (const auto& c : cases) Check(c);
}

TEST(AnswerReader, ContentCodings) {
  const std::string zipped = Gzip(kText);
  const std::string gzip = kOk + "Content-Encoding: gzip\r\n";
  const std::vector<Case> cases = {
      {"gzip", WithLength(gzip, zipped), Expected{.body = kText}},
      {"gzip, chunked",
       gzip + "Transfer-Encoding: chunked\r\n\r\n" + HexSize(zipped.size()) + "\r\n" + zipped + "\r\n0\r\n\r\n",
       Expected{.body = kText}},
      {"x-gzip in capitals", WithLength(kOk + "Content-Encoding: X-GZip\r\n", zipped), Expected{.body = kText}},
      {"two gzip members", WithLength(gzip, Gzip("{\"Commit\":") + Gzip("\"ABC\"}")), Expected{.body = kText}},
      {"identity", WithLength(kOk + "Content-Encoding: identity\r\n", kText), Expected{.body = kText}},
      {"gzip that is not", WithLength(gzip, kText), Failure{ErrorKind::kUnreadBody, StartsWith("gzip: ")}},
      {"gzip cut short", WithLength(gzip, zipped.substr(0, 12)),
       Failure{ErrorKind::kUnreadBody, Eq("gzip: the compressed body ends early")}},
      {"an unsupported coding", WithLength(kOk + "Content-Encoding: br\r\n", "{}"),
       Failure{ErrorKind::kUnreadBody, Eq("unsupported content encoding \"br\"")}},
      {"gzip under another coding", WithLength(kOk + "Content-Encoding: gzip, br\r\n", "{}"),
       Failure{ErrorKind::kUnreadBody, Eq("unsupported content encoding \"gzip, br\"")}},
  };
  for (const auto& c : cases) Check(c);
}

TEST(AnswerReader, RedirectsAndTheirBodies) {
  const std::vector<Case> cases = {
      // The body of a redirect is read, so that the connection serves
      // again, and dropped.
      {"302 with a body", WithLength("HTTP/1.1 302 Found\r\nLocation: /next\r\n", "abc"),
       Expected{.status = 302, .location = "/next", .body = ""}},
      {"301", WithLength("HTTP/1.1 301 Moved Permanently\r\nLocation: http://h.invalid/x\r\n", ""),
       Expected{.status = 301, .location = "http://h.invalid/x", .body = ""}},
      {"303, chunked",
       "HTTP/1.1 303 See Other\r\nLocation: /c\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       Expected{.status = 303, .location = "/c", .body = ""}},
      {"307", WithLength("HTTP/1.1 307 Temporary Redirect\r\nLocation: /t\r\n", ""),
       Expected{.status = 307, .location = "/t", .body = ""}},
      {"308", WithLength("HTTP/1.1 308 Permanent Redirect\r\nLocation: /p\r\n", ""),
       Expected{.status = 308, .location = "/p", .body = ""}},
      // A redirect's coding is never decoded: its body is dropped anyway.
      {"a redirect in an unsupported coding",
       WithLength("HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Encoding: br\r\n", "abc"),
       Expected{.status = 302, .location = "/next", .body = ""}},
      // Without a Location, or with a status that redirects nowhere, the
      // answer is the final one.
      {"302 without a Location", WithLength("HTTP/1.1 302 Found\r\n", kText), Expected{.status = 302, .body = kText}},
      {"300 with a Location", WithLength("HTTP/1.1 300 Multiple Choices\r\nLocation: /a\r\n", kText),
       Expected{.status = 300, .body = kText}},
      // A redirect whose body breaks off never answered: the request failed.
      {"a redirect's body cut short", "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 10\r\n\r\nabc",
       Failure{ErrorKind::kNoAnswer, Eq("reading the body from 192.0.2.1:80: partial message")}},
      {"a redirect's body that stalls", "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 10\r\n\r\nabc",
       Failure{ErrorKind::kNoAnswer, Eq("timed out after 1s reading the body (3 bytes so far)")}, Then::kTimeOut},
      {"a redirect's body over the limit",
       WithLength("HTTP/1.1 302 Found\r\nLocation: /next\r\n", std::string(40, 'r')),
       Failure{ErrorKind::kNoAnswer, Eq("response body is longer than 32 bytes")}, Then::kClose, 32},
  };
  for (const auto& c : cases) Check(c);
}

// What comes before the final answer's header: interim answers, which share
// the room of its header, and the ways the connection ends with no answer.
TEST(AnswerReader, InterimAnswersAndNoAnswer) {
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string final_answer = WithLength(kOk, "ok");
  const std::string final_head = final_answer.substr(0, final_answer.size() - 2);
  // Interim answers and a final header of exactly the header's room.
  const size_t interims = (kBudget.header_bytes - final_head.size()) / cont.size();
  const std::string filler =
      "X: " + std::string(kBudget.header_bytes - interims * cont.size() - final_head.size() - 5, 'f') + "\r\n";
  const std::string at_room = Repeat(cont, interims) + kOk + filler + final_answer.substr(kOk.size());
  ASSERT_EQ(at_room.size(), kBudget.header_bytes + 2);
  const std::string over_room = Repeat(cont, interims) + kOk + "X" + filler + final_answer.substr(kOk.size());
  const Matcher<const std::string&> header_over_room =
      AnyOf(Eq("reading the answer from 192.0.2.1:80: header limit exceeded"),
            Eq("reading the answer from 192.0.2.1:80: the header block is longer than 1024 bytes"));
  const std::vector<Case> cases = {
      {"100 and 103 before the answer",
       cont + "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + WithLength(kOk, kText), Expected{.body = kText}},
      {"interim answers filling the header's room", at_room, Expected{.body = "ok"}},
      {"interim answers beyond the header's room", over_room, Failure{ErrorKind::kNoAnswer, header_over_room}},
      {"one final header beyond the header's room", kOk + "X: " + std::string(kBudget.header_bytes, 'h') + "\r\n\r\n",
       Failure{ErrorKind::kNoAnswer, header_over_room}},
      // Before any byte: a reused connection that its peer had closed.
      {"closed before any byte", "",
       Failure{ErrorKind::kNoAnswer, Eq("reading the answer from 192.0.2.1:80: end of stream"), true}},
      {"reset before any byte", "",
       Failure{ErrorKind::kNoAnswer, Eq("reading the answer from 192.0.2.1:80: connection reset by peer"), true},
       Then::kReset},
      // Not for want of time: the peer may be busy with the request.
      {"timed out before any byte", "",
       Failure{ErrorKind::kNoAnswer, Eq("timed out after 1s waiting for the answer from 192.0.2.1:80")},
       Then::kTimeOut},
      {"closed in the status line", "HTTP/1.1 2",
       Failure{ErrorKind::kNoAnswer, Eq("reading the answer from 192.0.2.1:80: partial message")}},
      // An interim answer is a byte of the answer: not a connection that was
      // closed before the request came.
      {"closed after an interim answer", cont,
       Failure{ErrorKind::kNoAnswer, Eq("reading the answer from 192.0.2.1:80: end of stream")}},
      {"timed out in the header", kOk + "Content-",
       Failure{ErrorKind::kNoAnswer, Eq("timed out after 1s waiting for the answer from 192.0.2.1:80")},
       Then::kTimeOut},
      {"a bad status line", "HTTP/1.1 abc OK\r\n\r\n",
       Failure{ErrorKind::kNoAnswer, StartsWith("reading the answer from 192.0.2.1:80: bad ")}},
      {"a bad header line", kOk + "no colon here\r\n\r\n",
       Failure{ErrorKind::kNoAnswer, StartsWith("reading the answer from 192.0.2.1:80: bad ")}},
  };
  for (const auto& c : cases) Check(c);
}

// Interim answers whatever their number: only the header's room (64 KiB for
// all the header blocks of one answer) bounds them.
TEST(AnswerReader, InterimAnswersAnyNumberWithinTheDefaultHeaderRoom) {
  const auto interims = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      out += i % 2 == 0 ? "HTTP/1.1 100 Continue\r\n\r\n" : "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
    }
    return out;
  };
  const ReadBudget budget;
  for (const int n : {1, 8, 9, 40, 3000}) {  // 3000: some 100 KB of interim headers
    for (const size_t piece : {size_t{1000}, size_t{0}}) {
      SCOPED_TRACE(std::to_string(n) + " interim answers, pieces of " + std::to_string(piece));
      MessageReader reader(budget);
      const std::string all = interims(n) + WithLength(kOk, "ok");
      std::string_view bytes = all;
      const Outcome out = ReadAnswer(reader, bytes, piece, 1 << 20);
      if (all.size() < budget.header_bytes) {
        ASSERT_EQ(out.state, AnswerReader::State::kDone) << out.failure->message;
        EXPECT_EQ(out.answer->body, "ok");
      } else {
        ASSERT_EQ(out.state, AnswerReader::State::kFailed);
        EXPECT_EQ(out.failure->kind, ErrorKind::kNoAnswer);
        EXPECT_THAT(out.failure->message, StartsWith("reading the answer from 192.0.2.1:80: "));
        EXPECT_THAT(out.failure->message, AnyOf(HasSubstr("header limit exceeded"),
                                                HasSubstr("the header block is longer than 65536 bytes")));
      }
    }
  }
}

// A connection kept alive reads the next answer with the reader it has: the
// header's room is whole again for each answer. Bytes that came with an
// answer and are not part of it answer nothing of ours: the connection is not
// kept.
TEST(AnswerReader, NextAnswerOnTheConnectionAndBytesAfterTheAnswer) {
  // Each header takes most of the room.
  const std::string big_head = kOk + "X: " + std::string(kBudget.header_bytes - 100, 'h') + "\r\n";
  const std::string first = WithLength(big_head, "one");
  const std::string second = WithLength(big_head, "two");
  for (const size_t piece : kPieces) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    MessageReader reader(kBudget);
    std::string_view bytes = first;
    const Outcome one = ReadAnswer(reader, bytes, piece, 1 << 20);
    ASSERT_EQ(one.state, AnswerReader::State::kDone) << one.failure->message;
    EXPECT_EQ(one.answer->body, "one");
    EXPECT_TRUE(one.keep_alive);
    bytes = second;
    const Outcome two = ReadAnswer(reader, bytes, piece, 1 << 20);
    ASSERT_EQ(two.state, AnswerReader::State::kDone) << two.failure->message;
    EXPECT_EQ(two.answer->body, "two");
    EXPECT_TRUE(two.keep_alive);
  }

  // Two answers that came in one read: the first is read whole, the second
  // stays in the reader, and the connection is not to be kept.
  MessageReader reader(kBudget);
  const std::string both = WithLength(kOk, kText) + WithLength(kOk, "stray");
  std::string_view bytes = both;
  const Outcome out = ReadAnswer(reader, bytes, 0, 1 << 20);
  ASSERT_EQ(out.state, AnswerReader::State::kDone);
  EXPECT_EQ(out.answer->body, kText);
  EXPECT_FALSE(out.keep_alive);
  EXPECT_EQ(reader.Held(), WithLength(kOk, "stray"));
}

}  // namespace
}  // namespace tz61
