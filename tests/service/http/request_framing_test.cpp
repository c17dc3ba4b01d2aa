/*
 * Checks how a connection reads a request and what it answers when that goes wrong. Bytes are
 * placed in a MessageReader; RequestStart says when a request has begun, and Parse drives a Beast
 * parser over what the reader holds. Errors from there go through AnswerFor, which gives a status
 * or nothing, while FramingFault judges a header that is already parsed. Readers, parsers and
 * starts are made anew for each run of a case, since they carry state from one read to the next.
 */
#include "service/http/request_framing.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace tz61 {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Status = std::optional<http::status>;

// Means two things here: from AnswerFor, that no response is sent, and from FramingFault, that the
// header has no fault.
constexpr Status kNone = std::nullopt;
// A small budget, so that the requests that outgrow it stay small.
const ReadBudget kBudget{.header_bytes = 1024, .line_bytes = 64, .trailer_bytes = 256};

// Plays the part of a socket read: asks the reader for room, fills it, then reports how many bytes
// arrived. It returns void because the ASSERT macros need that; a failed one leaves only this
// function, and the calling test goes on.
void Commit(MessageReader& reader, const std::string& bytes) {
  const asio::mutable_buffer room = reader.Room(bytes.size());
  // Has to come before the copy, which would otherwise write past the end of a room that is too
  // small.
  ASSERT_GE(room.size(), bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  reader.Commit(bytes.size());
}

// The reads of a connection's first bytes, one after the other, and what the
// wait for the request says after each; what the reader holds once it has
// begun.
TEST(RequestStart, OneEmptyLineIsDroppedBeforeTheRequest) {
  // `ready` has one entry for each read. In the row "\r", "\nGET" the first read could be half of
  // an empty line, so the answer is false; the line feed then completes that line, both bytes are
  // dropped, and "GET" is held.
  const struct {
    const char* name;
    std::vector<std::string> reads;
    std::vector<bool> ready;  // after each read
    std::string held;         // once ready
  } cases[] = {
      {"the request at once", {"GET / HTTP/1.1\r\n"}, {true}, "GET / HTTP/1.1\r\n"},
      {"nothing yet", {""}, {false}, ""},
      {"an empty line first", {"\r\nGET"}, {true}, "GET"},
      {"a bare line feed first", {"\nGET"}, {true}, "GET"},
      {"a lone carriage return waits", {"\r", "\nGET"}, {false, true}, "GET"},
      {"the empty line alone, then the request", {"\r\n", "GET"}, {false, true}, "GET"},
      {"byte by byte", {"\r", "\n", "G"}, {false, false, true}, "G"},
      // Only one: the second empty line is the request's, which its parser
      // then refuses.
      {"two empty lines at once", {"\r\n\r\nGET"}, {true}, "\r\nGET"},
      {"two empty lines one after the other", {"\r\n", "\r\n"}, {false, true}, "\r\n"},
      {"two line feeds", {"\n\n"}, {true}, "\n"},
      // A carriage return before anything but a line feed begins the request.
      {"a carriage return and a letter", {"\r", "x"}, {false, true}, "\rx"},
      {"a blank first", {" \r\n"}, {true}, " \r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageReader reader(kBudget);
    // One start serves all reads of a row, because the empty line already dropped has to be
    // remembered after its bytes are gone. Without that, the second "\r\n" of two separate reads
    // would be dropped as well instead of beginning the request.
    RequestStart start;
    for (size_t i = 0; i < c.reads.size(); ++i) {
      Commit(reader, c.reads[i]);
      EXPECT_EQ(start.Ready(reader), c.ready[i]) << "after read " << i;
    }
    // A row that ends before its request begins has no held bytes to compare.
    if (c.ready.back()) {
      EXPECT_EQ(reader.Held(), c.held);
      // Asking again takes nothing more.
      EXPECT_TRUE(start.Ready(reader));
      // Rows whose held bytes still begin with a line ending, such as "\r\nGET", are the telling
      // ones: a start that forgot it was ready would drop that line now.
      EXPECT_EQ(reader.Held(), c.held);
    }
  }
}

TEST(AnswerFor, EachErrorToItsAnswerOrNone) {
  // Beast's and Asio's error values convert to an error_code by themselves, while the reader's own
  // overruns go through MakeErrorCode. An error that is the client's fault in a request gets a
  // status; one that only says the stream ended, failed or needs more gets none.
  const struct {
    const char* name;
    beast::error_code ec;
    Status answer;
  } cases[] = {
      // The read budget: a header or trailers too large, or a chunk line
      // that is no header at all.
      {"header block overrun", MakeErrorCode(Overrun::kHeader), http::status::request_header_fields_too_large},
      {"trailer field overrun", MakeErrorCode(Overrun::kTrailerField), http::status::request_header_fields_too_large},
      {"trailer section overrun", MakeErrorCode(Overrun::kTrailers), http::status::request_header_fields_too_large},
      {"chunk-size line overrun", MakeErrorCode(Overrun::kChunkLine), http::status::bad_request},
      {"Beast's header limit", http::error::header_limit, http::status::request_header_fields_too_large},
      {"body limit", http::error::body_limit, http::status::payload_too_large},
      // Malformed requests.
      {"bad line ending", http::error::bad_line_ending, http::status::bad_request},
      {"bad method", http::error::bad_method, http::status::bad_request},
      {"bad target", http::error::bad_target, http::status::bad_request},
      {"bad version", http::error::bad_version, http::status::bad_request},
      {"bad field", http::error::bad_field, http::status::bad_request},
      {"bad value", http::error::bad_value, http::status::bad_request},
      {"bad content length", http::error::bad_content_length, http::status::bad_request},
      {"two content lengths", http::error::multiple_content_length, http::status::bad_request},
      {"bad transfer encoding", http::error::bad_transfer_encoding, http::status::bad_request},
      {"bad chunk", http::error::bad_chunk, http::status::bad_request},
      {"bad chunk extension", http::error::bad_chunk_extension, http::status::bad_request},
      {"obsolete line folding", http::error::bad_obs_fold, http::status::bad_request},
      // The connection closes without a word.
      {"end of stream", http::error::end_of_stream, kNone},
      {"a request cut short", http::error::partial_message, kNone},
      {"need more", http::error::need_more, kNone},
      {"need buffer", http::error::need_buffer, kNone},
      {"end of chunk", http::error::end_of_chunk, kNone},
      {"buffer overflow", http::error::buffer_overflow, kNone},
      {"stale parser", http::error::stale_parser, kNone},
      {"short read", http::error::short_read, kNone},
      {"the socket's end of file", asio::error::eof, kNone},
      {"a reset", asio::error::connection_reset, kNone},
      {"a time-out", beast::error::timeout, kNone},
      {"cancelled", asio::error::operation_aborted, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnswerFor(c.ec), c.answer) << c.ec.message();
  }
}

// What the connection's reader says of requests that outgrow its budget, in
// pieces of any size, is answered as the part that outgrew it asks: 431 for
// the header block and the trailers, 400 for a chunk-size line.
TEST(AnswerFor, TheReadBudgetsOverruns) {
  // This header takes 56 bytes, well within the 1024 allowed, so what is appended to it is what
  // outgrows the budget.
  const std::string chunked = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string fields;
  // Each line takes 6 bytes, so one copy is 600 bytes: past the 256 for trailers but short of the
  // 1024 for a header, which is why the header row needs three copies.
  for (int i = 0; i < 100; ++i) fields += "X: a\r\n";
  // No row is a complete request, so the overrun has to be reported before the bytes run out. The
  // trailer field shows the line limit alone: its 203 bytes exceed 64 but stay below the 256 of
  // the whole section.
  const struct {
    const char* name;
    std::string bytes;
    http::status answer;
  } cases[] = {
      {"a header block", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(2000, 'h'),
       http::status::request_header_fields_too_large},
      {"a header of many short lines", "GET / HTTP/1.1\r\n" + fields + fields + fields,
       http::status::request_header_fields_too_large},
      {"a chunk-size line", chunked + std::string(200, '0'), http::status::bad_request},
      {"a chunk extension", chunked + "1;" + std::string(200, 'a'), http::status::bad_request},
      {"a trailer field", chunked + "0\r\nX: " + std::string(200, 'a'), http::status::request_header_fields_too_large},
      {"the trailer section", chunked + "0\r\n" + fields, http::status::request_header_fields_too_large},
  };
  for (const auto& c : cases) {
    // The sizes go from single bytes, which split every line ending, through 100, which is more
    // than a whole line may take, to 4096, which is more than any of these requests has.
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{100}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      MessageReader reader(kBudget);
      http::request_parser<DroppedBody> parser;
      beast::error_code ec;
      size_t sent = 0;
      // The same parser first reads up to the end of the header and then the rest. `sent` runs on
      // across both passes, as bytes after the header may already be in the reader when the second
      // begins.
      for (bool header_only : {true, false}) {
        for (;;) {
          ec = reader.Parse(parser, header_only);
          // Only need_more is a reason to feed the reader. If the bytes run out first, need_more
          // stays in `ec`, and the comparison below fails because that error has no answer.
          if (ec != http::error::need_more || sent == c.bytes.size()) break;
          const asio::mutable_buffer room = reader.Room(piece);
          // The room given need not match the piece asked for, so the copy is bounded by both the
          // room and the bytes left.
          const size_t n = std::min(room.size(), c.bytes.size() - sent);
          std::memcpy(room.data(), c.bytes.data() + sent, n);
          reader.Commit(n);
          sent += n;
        }
        // An error in the header ends the run; the second pass would overwrite it.
        if (ec) break;
      }
      ASSERT_TRUE(ec) << "read whole";
      EXPECT_EQ(AnswerFor(ec), c.answer) << ec.message();
    }
  }
}

// A request header with `fields` in their order.
http::request_header<> Header(unsigned version, const std::vector<std::pair<std::string, std::string>>& fields) {
  http::request_header<> header;
  header.method(http::verb::post);
  header.target("/metrics");
  header.version(version);
  // Inserting keeps earlier fields of the same name, where setting would replace them. The rows
  // with two Host or two Transfer-Encoding lines depend on it.
  for (const auto& [name, value] : fields) header.insert(name, value);
  return header;
}

TEST(FramingFault, HostAndTransferEncoding) {
  // Shared by the rows about codings, so that the Host rule is met and the result comes from
  // Transfer-Encoding alone.
  const std::pair<std::string, std::string> host = {"Host", "a"};
  // The codings of all Transfer-Encoding lines form one list, with empty elements left out.
  // "chunked, gzip" ends in gzip, so the body's end is unknown and the answer is 400; "gzip,
  // chunked" ends properly but needs a decoder, so it is 501. Version 10 stands for HTTP/1.0,
  // which may omit Host, so its chunked row fails for the coding only.
  const struct {
    const char* name;
    http::request_header<> header;
    Status fault;
  } cases[] = {
      {"HTTP/1.1 with a Host", Header(11, {host}), kNone},
      {"HTTP/1.1 with an empty Host", Header(11, {{"Host", ""}}), kNone},
      {"HTTP/1.1 without a Host", Header(11, {}), http::status::bad_request},
      {"HTTP/1.0 without a Host", Header(10, {}), kNone},
      {"two Host lines", Header(11, {host, {"Host", "b"}}), http::status::bad_request},
      {"two Host lines in HTTP/1.0", Header(10, {host, host}), http::status::bad_request},
      {"host in lower case counts", Header(11, {host, {"host", "a"}}), http::status::bad_request},
      // The body's end is known only when the last coding is chunked.
      {"chunked", Header(11, {host, {"Transfer-Encoding", "chunked"}}), kNone},
      {"Chunked in any case, with blanks", Header(11, {host, {"Transfer-Encoding", " \tCHUNKED "}}), kNone},
      {"empty elements left out", Header(11, {host, {"Transfer-Encoding", ", ,chunked,"}}), kNone},
      {"the last coding not chunked", Header(11, {host, {"Transfer-Encoding", "gzip"}}), http::status::bad_request},
      {"chunked before another coding", Header(11, {host, {"Transfer-Encoding", "chunked, gzip"}}),
       http::status::bad_request},
      {"no coding at all", Header(11, {host, {"Transfer-Encoding", ""}}), http::status::bad_request},
      {"only commas", Header(11, {host, {"Transfer-Encoding", " , "}}), http::status::bad_request},
      {"the last line's last coding decides",
       Header(11, {host, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}}), http::status::bad_request},
      {"chunked in HTTP/1.0", Header(10, {{"Transfer-Encoding", "chunked"}}), http::status::bad_request},
      // A coding besides chunked, which the server does not decode.
      {"gzip, chunked", Header(11, {host, {"Transfer-Encoding", "gzip, chunked"}}), http::status::not_implemented},
      {"gzip, then chunked on its own line",
       Header(11, {host, {"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}),
       http::status::not_implemented},
      // The Host rules come first.
      {"no Host and a coding besides chunked", Header(11, {{"Transfer-Encoding", "gzip, chunked"}}),
       http::status::bad_request},
      // Other fields are not the framing's.
      {"a Content-Length", Header(11, {host, {"Content-Length", "4"}}), kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FramingFault(c.header), c.fault);
  }
}

}  // namespace
}  // namespace tz61
