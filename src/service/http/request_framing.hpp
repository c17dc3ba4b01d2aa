#pragma once
// The rules by which the endpoint's server takes a request's bytes, apart
// from the reading itself (time-outs, the socket): the empty line it drops
// before a request line, what it answers when a request cannot be read, the
// framing HTTP/1.1 refuses in a header (RFC 9112), and the body that is read
// and dropped as it arrives. The server and the request-reading fuzz target
// use these, so that the target reads requests as the server does.

#include <cstddef>
#include <cstdint>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/optional/optional.hpp>

#include "http_wire/message_reader.hpp"

namespace tz61 {

// The wait for a request's first bytes in a connection's read buffer, which
// drops one empty line before the request line (RFC 9112 section 2.2). One
// per request: Ready after each read until it says the request has begun.
class RequestStart {
 public:
  // True when the bytes held begin with the request (its empty line
  // dropped); false when more bytes must be read first (none yet, or a lone
  // "\r"). Until then the connection still waits, idle, for a request.
  bool Ready(MessageReader& reader);

 private:
  bool skipped_ = false;
};

// The answer to a request that could not be read, after which the connection
// is closed: 431 for a header or trailers over their limit, 413 for a body
// over its limit, 400 for a malformed request line, header or chunk, or a
// chunk-size line over its limit. Nothing for the errors
// that close the connection without a word (end of stream, a request cut
// short, a time-out, a reset).
std::optional<boost::beast::http::status> AnswerFor(const boost::beast::error_code& ec);

// What the framing rules of HTTP/1.1 refuse in a request's header, for which
// the server answers and closes: an HTTP/1.1 request without a Host line,
// any with more than one; a Transfer-Encoding whose last coding is not
// chunked, or one in an HTTP/1.0 request (the body's end is unknown: 400),
// or with a coding besides chunked, which the server does not decode (501).
std::optional<boost::beast::http::status> FramingFault(const boost::beast::http::request_header<>& header);

// The body of a request as the server reads it: dropped as it arrives, since
// no route reads one; only its length is kept. A connection so holds its
// header and one read's bytes, whatever the body's size; the parser still
// enforces the body limit.
struct DroppedBody {
  struct value_type {
    uint64_t bytes = 0;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
      ec = {};
      const size_t n = boost::asio::buffer_size(buffers);
      body_.bytes += n;
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace tz61
