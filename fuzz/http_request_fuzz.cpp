// Feeds the bytes a client sends on one connection to the endpoint's request
// reading: a Beast request parser with the server's body limit, its dropped
// body and its framing rules, read as the server does (the connection's
// reader with the server's read budget, one empty line dropped before a
// request line, the header, then the rest), over a stream that hands the
// bytes out in pieces. Each request is routed and its response written out;
// kept-alive connections go on with the next request.
//
// The first input byte picks the size of the pieces (0: as much as the
// reader has room for). Traps when the reader holds more than its budget or
// offers no room to read into, when reading in pieces gives other requests,
// another error or another refusal than reading the whole at once (see
// SameReading), or when a response is not framed as sent (version,
// Content-Length, a Location on 301).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include "http_wire/message_reader.hpp"
#include "service/http/request_framing.hpp"
#include "service/http/router.hpp"
#include "service/http/server.hpp"

namespace {

using namespace tz61;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

// The server reads at most this much at a time for a request's first bytes.
constexpr size_t kReadChunk = 4096;
constexpr int kMaxRequests = 16;

// A synchronous read stream over the input that returns at most `piece`
// bytes per read (everything when 0), then end of stream.
class PieceStream {
 public:
  PieceStream(std::string_view bytes, size_t piece) : bytes_(bytes), piece_(piece) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    if (bytes_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    size_t room = asio::buffer_size(buffers);
    Require(room > 0);
    if (piece_ != 0) room = std::min(room, piece_);
    const size_t n = asio::buffer_copy(buffers, asio::buffer(bytes_.data(), std::min(room, bytes_.size())));
    bytes_.remove_prefix(n);
    return n;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  std::string_view bytes_;
  size_t piece_;
};

// The router with one route whose answer carries a body, as a scrape's does.
const Router& TheRouter() {
  static const Router router = [] {
    Router r;
    r.Handle("/metrics", [](const HttpRequest& request) {
      HttpResponse response = NewResponse(http::status::ok, request.version());
      response.body() = "tz61_fuzz_value 1\n";
      response.prepare_payload();
      return response;
    });
    return r;
  }();
  return router;
}

// What one connection's reading gave: the requests, then how it ended.
struct Conversation {
  std::vector<std::string> requests;    // method, target, version, fields, the body's length
  beast::error_code end;                // the reading error, or none when closed after a response
  std::optional<http::status> refusal;  // the answer to the request that could not be taken
};

// Two faults of Beast's (still there in Boost 1.81) make the error of a
// malformed request depend on how its bytes came; the requests read before it
// never do.
// - Some faults of a header show only once the header's end is there: a
//   malformed header cut short by the end of the stream is a partial message
//   when it came in pieces and a bad header when it came at once (the server
//   closes at once, or answers 400).
// - A chunk extension that runs past its line is read again with each piece,
//   and each time the chunk's size is taken off the body limit again: in
//   pieces it ends as an exceeded body limit, at once as a bad chunk
//   extension (413 or 400). Well-formed extensions are read once.
bool SameReading(const Conversation& a, const Conversation& b) {
  if (a.requests != b.requests) return false;
  if (a.end == b.end) return a.refusal == b.refusal;
  const auto either = [&](http::error e) { return a.end == e || b.end == e; };
  if (either(http::error::partial_message)) return true;
  return either(http::error::body_limit) && either(http::error::bad_chunk_extension);
}

void CheckResponse(const HttpRequest& request, const HttpResponse& response) {
  const unsigned code = response.result_int();
  Require(code == 200 || code == 301 || code == 400 || code == 404);
  Require(response.version() == request.version());
  Require(response[http::field::content_length] == std::to_string(response.body().size()));
  if (code == 301) Require(!response[http::field::location].empty());
}

std::string RequestText(const http::request<DroppedBody>& request) {
  std::string text = std::string(request.method_string()) + ' ' + std::string(request.target()) + ' ' +
                     std::to_string(request.version()) + '\n';
  for (const auto& field : request) text += std::string(field.name_string()) + ": " + std::string(field.value()) + '\n';
  return text + std::to_string(request.body().bytes);
}

Conversation Converse(std::string_view bytes, size_t piece) {
  const ServerSettings settings;
  const ReadBudget budget{.header_bytes = settings.max_header_bytes};
  const Router& router = TheRouter();
  PieceStream stream(bytes, piece);
  MessageReader reader(budget);
  beast::error_code ec;
  Conversation conversation;
  for (int n = 0; n < kMaxRequests; ++n) {
    for (RequestStart start; !start.Ready(reader);) {
      const size_t got = stream.read_some(reader.Room(kReadChunk), ec);
      if (ec) return conversation;  // closed between requests
      reader.Commit(got);
    }
    http::request_parser<DroppedBody> parser;
    parser.body_limit(settings.max_body_bytes);
    reader.NewMessage();
    ec = ReadFrom(stream, reader, parser, true, kReadChunk);
    Require(reader.held() <= budget.Capacity());
    std::optional<http::status> refusal = ec ? AnswerFor(ec) : FramingFault(parser.get());
    if (!ec && !refusal && !parser.is_done()) {
      ec = ReadFrom(stream, reader, parser, false, kReadChunk);
      Require(reader.held() <= budget.Capacity());
      if (ec) refusal = AnswerFor(ec);
    }
    if (ec || refusal) {
      // The server answers a refusal with a plain error and closes; other
      // errors close at once.
      if (refusal) {
        const unsigned code = static_cast<unsigned>(*refusal);
        Require(code == 400 || code == 413 || code == 431 || code == 501);
        std::ostringstream out;
        out << PlainError(*refusal, 11);
        Require(out.str().starts_with("HTTP/1.1 " + std::to_string(code)));
      }
      conversation.end = ec;
      conversation.refusal = refusal;
      return conversation;
    }

    conversation.requests.push_back(RequestText(parser.get()));
    HttpRequest request(std::move(parser.release().base()));
    HttpResponse response = router.Route(request);
    CheckResponse(request, response);
    const bool keep_alive = request.keep_alive() && response.result() != http::status::bad_request;
    response.keep_alive(keep_alive);
    std::ostringstream out;
    if (request.method() == http::verb::head) {
      http::response<http::empty_body> head(std::move(response.base()));
      out << head;
    } else {
      out << response;
    }
    Require(out.str().starts_with("HTTP/1."));
    if (!keep_alive) return conversation;
  }
  return conversation;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const Conversation whole = Converse(bytes, 0);
  if (piece != 0) Require(SameReading(Converse(bytes, piece), whole));
  return 0;
}
