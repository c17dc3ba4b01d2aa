#pragma once
// The reading of HTTP/1.1 messages from a peer's bytes under one fixed budget
// per connection, shared by the endpoint's server (requests) and the
// registry's client (answers). Beast's parsers bound a header block, but not
// the lines of a chunked body: a chunk-size line, its extensions, a trailer
// field or the trailer section stays whole in the read buffer until its end
// arrives. Here every byte a peer sends passes one buffer whose size is fixed
// when the connection is made, and a line that outgrows its own limit fails
// the message at once, with an error that names it.
//
// The reader does no I/O: the caller reads into Room(), commits what came and
// hands the bytes to a parser with Parse, over a socket or, in the fuzz
// targets, over bytes in pieces. One per connection, kept from one message to
// the next (pipelined bytes stay in it). Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace tz61 {

// What a connection may hold of a peer's bytes that no parser has taken yet.
struct ReadBudget {
  // A header block; on a client, with the interim (1xx) answers' before it.
  size_t header_bytes = 64 * 1024;
  // One chunk-size line with its extensions, or one trailer field line.
  size_t line_bytes = 4 * 1024;
  // The trailer section of a chunked body, its fields together.
  size_t trailer_bytes = 16 * 1024;

  // The most a reader ever holds: the read buffer's fixed size.
  size_t Capacity() const;
};

// The part of a message that outgrew its limit.
enum class Overrun {
  kHeader = 1,    // the header block
  kChunkLine,     // a chunk-size line with its extensions
  kTrailerField,  // one trailer field line
  kTrailers,      // the trailer section
};

// The error category of the overruns, so that they travel with Beast's own
// errors; the message names the part ("the chunk-size line is too long").
const boost::beast::error_category& OverrunCategory();
boost::beast::error_code MakeErrorCode(Overrun overrun);
// The overrun that `ec` is, if it is one.
bool IsOverrun(const boost::beast::error_code& ec, Overrun& overrun);
// The part and its limit, for an error text: "the chunk-size line is longer
// than 4096 bytes".
std::string OverrunText(Overrun overrun, const ReadBudget& budget);

class MessageReader {
 public:
  explicit MessageReader(const ReadBudget& budget);

  // Where the next read goes: at most `want` bytes, within the budget. Never
  // empty while a message is being read: a buffer that is full fails Parse
  // first.
  boost::asio::mutable_buffer Room(size_t want);
  void Commit(size_t n) { buffer_.commit(n); }

  // A new message begins (a request, or a request's answer with any interim
  // answers before it): its header's room is whole again.
  void NewMessage() { header_used_ = 0; }

  // Hands the bytes held to `parser`, until it has its header (with
  // `header_only`) or the whole message. Returns no error then;
  // http::error::need_more when more bytes must be read first;
  // http::error::need_buffer when the parser's body buffer is full; an
  // overrun of the budget (OverrunCategory); or the parser's error.
  template <bool isRequest>
  boost::beast::error_code Parse(boost::beast::http::basic_parser<isRequest>& parser, bool header_only);

  // The peer closed: the end of a body that runs to the end of the
  // connection, http::error::end_of_stream before a message began, or
  // http::error::partial_message.
  template <bool isRequest>
  boost::beast::error_code End(boost::beast::http::basic_parser<isRequest>& parser);

  // The bytes held: what arrived after the last message, or before a parser
  // took it.
  std::string_view Held() const;
  size_t held() const { return buffer_.size(); }
  void Consume(size_t n) { buffer_.consume(n); }
  const ReadBudget& budget() const { return budget_; }

 private:
  // The overrun of the bytes held when the parser asks for more, if any.
  template <bool isRequest>
  boost::beast::error_code Check(const boost::beast::http::basic_parser<isRequest>& parser) const;

  ReadBudget budget_;
  // At most budget_.Capacity() bytes: its maximum, set when it is made.
  boost::beast::flat_buffer buffer_;
  size_t header_used_ = 0;  // header bytes of this message's interim answers
};

// Reads from a synchronous stream (a non-blocking socket, or bytes in pieces)
// into `reader` and parses, until Parse ends with anything but need_more, or
// the stream fails (its error, would_block on a non-blocking socket, which
// keeps the progress made for the next call).
template <class SyncReadStream, bool isRequest>
boost::beast::error_code ReadFrom(SyncReadStream& stream, MessageReader& reader,
                                  boost::beast::http::basic_parser<isRequest>& parser, bool header_only,
                                  size_t read_size) {
  for (;;) {
    boost::beast::error_code ec = reader.Parse(parser, header_only);
    if (ec != boost::beast::http::error::need_more) return ec;
    const size_t n = stream.read_some(reader.Room(read_size), ec);
    reader.Commit(n);
    if (ec == boost::asio::error::eof) return reader.End(parser);
    if (ec) return ec;
  }
}

}  // namespace tz61
