#include "service/http/connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include "service/http/beast_text.hpp"
#include "service/http/request_framing.hpp"
#include "service/util/text.hpp"

namespace tz61 {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// After the last answer the server stops sending and reads what the client
// still sends, for at most kLingerTime and this much.
constexpr size_t kLingerBytes = 256 * 1024;
// The first read of a request's bytes.
constexpr size_t kReadChunk = 4096;
// Answers served on one connection before the others of its thread get a turn.
constexpr size_t kAnswersAtOnce = 16;

// The start line and the header fields of a response, as Beast's serializer
// writes them: "HTTP/1.x", the code and the reason, then each field in order.
// The one writer of the heads the server sends.
void AppendHead(std::string& out, const http::response_header<>& head) {
  out += "HTTP/1.";
  out += static_cast<char>('0' + head.version() % 10);
  out += ' ';
  const unsigned code = head.result_int();
  out += static_cast<char>('0' + code / 100 % 10);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  out += Std(head.reason());
  out += "\r\n";
  for (const auto& field : head) {
    out += Std(field.name_string());
    out += ": ";
    out += Std(field.value());
    out += "\r\n";
  }
  out += "\r\n";
}

// A body held whole, in chunked framing: one chunk of it (none when it is
// empty), then the last chunk without trailers.
void AppendChunked(std::string& out, std::string_view body) {
  if (!body.empty()) {
    std::array<char, 16> size;
    const auto end = std::to_chars(size.data(), size.data() + size.size(), body.size(), 16).ptr;
    out.append(size.data(), end);
    out += "\r\n";
    out += body;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
}

// The interim answer to "Expect: 100-continue".
const std::string& ContinueHead() {
  static const std::string head = [] {
    http::response_header<> interim;
    interim.version(11);
    interim.result(http::status::continue_);
    std::string out;
    AppendHead(out, interim);
    return out;
  }();
  return head;
}

// Runs `attempt`, a non-blocking operation that keeps its own progress, at
// once, and again whenever the socket is ready for it, until it ends with
// anything but would_block: a request or an answer that fits the socket's
// buffers goes through without a round of the event loop.
template <class Attempt>
awaitable<beast::error_code> NowOrWhenReady(tcp::socket& socket, tcp::socket::wait_type wait, Attempt attempt) {
  for (;;) {
    beast::error_code ec;
    attempt(ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    co_await socket.async_wait(wait, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return ec;
  }
}

// Writes both buffers whole.
awaitable<beast::error_code> WriteAll(tcp::socket& socket, const std::array<asio::const_buffer, 2>& parts) {
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(parts);
  co_return co_await NowOrWhenReady(socket, tcp::socket::wait_write,
                                    [&](auto& ec) { rest.consume(asio::write(socket, rest, ec)); });
}

// Writes a response: its head into `head` (a buffer kept from one answer to
// the next) and, unless `head_only`, its body, framed as the head says, in
// one gathered write. A response that is neither chunked nor has a length
// gets its Content-Length first.
awaitable<beast::error_code> Send(tcp::socket& socket, HttpResponse& response, bool head_only, std::string& head) {
  const bool chunked = response.chunked();
  if (!chunked && !response.has_content_length()) response.prepare_payload();
  head.clear();
  AppendHead(head, response.base());
  std::string_view body = head_only ? std::string_view() : std::string_view(response.body());
  if (chunked && !head_only) {
    // Not what the service's handlers answer: the framing is copied with the body.
    AppendChunked(head, body);
    body = {};
  }
  co_return co_await WriteAll(socket, {asio::buffer(head), asio::buffer(body)});
}

}  // namespace

Connection::Connection(tcp::socket socket, const ConnectionContext& context, MonoTime deadline)
    : socket_(std::move(socket)), context_(context), deadline_(deadline) {}

void Connection::Close() {
  if (closed_) return;
  closed_ = true;
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// The reader (the read buffer, of the budget's fixed size) and the response
// head are kept from one request to the next.
awaitable<void> Connection::Converse() {
  beast::error_code ec;
  socket_.non_blocking(true, ec);
  MessageReader reader(context_.budget);
  std::string head;
  for (size_t round = 0;; ++round) {
    idle_ = true;
    if (context_.life.stopping() || closed_) co_return;
    if (!co_await AwaitRequest(reader, round == 0)) co_return;
    idle_ = false;
    std::optional<HttpRequest> request = co_await ReadRequest(reader);
    if (!request) co_return;
    const bool keep_alive = co_await Answer(*request, head);
    if (closed_) co_return;
    if (!keep_alive) {
      co_await CloseInStages();
      co_return;
    }
    // A client that pipelines requests has them all in the buffer; after a
    // few answers in a row the other connections of the thread get a turn.
    if ((round + 1) % kAnswersAtOnce == 0) co_await asio::post(socket_.get_executor(), use_awaitable);
  }
}

// Waits for a request's first bytes: under the read time-out for the
// connection's first request (set at the accept), under the idle time-out
// later. The read time-out covers the whole request, header and body,
// counted from its start: the accept for the first request, the first bytes
// for later ones. One empty line before the request line is dropped, and
// leaves the connection idle. False when the connection ended first.
awaitable<bool> Connection::AwaitRequest(MessageReader& reader, bool first) {
  const ServerSettings& settings = context_.settings;
  RequestStart start;
  bool ready = start.Ready(reader);  // the request's bytes have begun to arrive
  if (!first) deadline_ = After(ready ? settings.read_timeout : settings.idle_timeout);
  while (!ready) {
    // A read, not a wait for readiness: Asio tries it at once and, when
    // nothing is there yet, waits on the socket's standing registration,
    // where a wait would renew the registration (one more system call at
    // every request of a kept-alive connection).
    beast::error_code ec;
    reader.Commit(co_await socket_.async_read_some(reader.Room(kReadChunk), asio::redirect_error(use_awaitable, ec)));
    if (ec) co_return false;
    ready = start.Ready(reader);
    if (ready && !first) deadline_ = After(settings.read_timeout);
  }
  co_return true;
}

// Reads the rest of a request whose first bytes are in `reader`; its body
// is dropped as it arrives. Nothing when the connection is done: an
// unreadable request was answered and the connection closed, or it ended.
awaitable<std::optional<HttpRequest>> Connection::ReadRequest(MessageReader& reader) {
  http::request_parser<DroppedBody> parser;
  parser.body_limit(context_.settings.max_body_bytes);
  reader.NewMessage();
  // The attempt is kept in the coroutine's frame, after this call has
  // returned: it holds `header_only` by value.
  const auto read = [&](bool header_only) {
    return NowOrWhenReady(socket_, tcp::socket::wait_read, [this, &reader, &parser, header_only](auto& error) {
      error = ReadFrom(socket_, reader, parser, header_only, kReadChunk);
    });
  };
  beast::error_code ec = co_await read(true);
  std::optional<http::status> refusal = ec ? AnswerFor(ec) : FramingFault(parser.get());
  if (!ec && !refusal && !parser.is_done()) {
    if (ec = co_await Continue(parser.get()); ec) co_return std::nullopt;
    ec = co_await read(false);
    if (ec) refusal = AnswerFor(ec);
  }
  if (refusal && !closed_) co_await Refuse(*refusal);
  if (ec || refusal) co_return std::nullopt;
  co_return HttpRequest(std::move(parser.release().base()));
}

// Sends the interim answer when the header of a request with a body to come
// asks for it (HTTP/1.1, "Expect: 100-continue"). It is part of reading the
// request: under the write time-out, but never past the read deadline,
// which holds again after it.
awaitable<beast::error_code> Connection::Continue(const http::request_header<>& header) {
  if (header.version() < 11 || !EqualsIgnoringAsciiCase(Std(header[http::field::expect]), "100-continue")) {
    co_return beast::error_code();
  }
  const MonoTime read_deadline = deadline_;
  deadline_ = std::min(read_deadline, After(context_.settings.write_timeout));
  const beast::error_code ec = co_await WriteAll(socket_, {asio::buffer(ContinueHead()), asio::const_buffer()});
  deadline_ = read_deadline;
  co_return ec;
}

// Routes the request and writes the answer; true when the connection is
// kept for the next request.
awaitable<bool> Connection::Answer(const HttpRequest& request, std::string& head) {
  HttpResponse response = context_.router.Route(request);
  const bool keep_alive =
      request.keep_alive() && !context_.life.stopping() && response.result() != http::status::bad_request;
  response.keep_alive(keep_alive);
  deadline_ = After(context_.settings.write_timeout);
  const beast::error_code ec = co_await Send(socket_, response, request.method() == http::verb::head, head);
  co_return keep_alive && !ec;
}

// Answers an unreadable request, then closes in stages.
awaitable<void> Connection::Refuse(http::status status) {
  HttpResponse response = PlainError(status, 11);
  response.keep_alive(false);
  deadline_ = After(context_.settings.write_timeout);
  std::string head;
  const beast::error_code ec = co_await Send(socket_, response, false, head);
  if (!ec) co_await CloseInStages();
}

// Ends a connection after its last answer: stops sending, then reads and
// drops what the client still sends, for at most a moment and a bounded
// amount, until the client closes too. Closing at once with unread bytes
// would make the kernel send a reset, and the client could lose the answer.
awaitable<void> Connection::CloseInStages() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  deadline_ = After(std::min(kLingerTime, context_.settings.read_timeout));
  std::array<char, kReadChunk> scratch;
  for (size_t drained = 0; drained < kLingerBytes;) {
    drained += co_await socket_.async_read_some(asio::buffer(scratch), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
}

}  // namespace tz61
