#pragma once
// The reading of the answer to one request of the HTTP client from the bytes
// its connection brings, apart from the reading itself (the socket, the
// time-outs): interim (1xx) answers skipped, any number of them, within the
// room of the answer's header; the status and a redirect's Location; the
// Content-Encoding (identity, or gzip, which is decoded); the body to its end
// (Content-Length, chunked or the end of the connection) into a BodySink with
// its size cap. Every byte passes the connection's MessageReader and its
// budget. The client and the answer-reading fuzz target use it, so that the
// target reads answers as the client does.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http_client/body_sink.hpp"
#include "http_client/http_settings.hpp"
#include "http_wire/message_reader.hpp"
#include "service/util/result.hpp"

namespace tz61 {

// What one request of a chain gave.
struct Answer {
  unsigned status = 0;
  std::optional<std::string> location;  // of a redirect
  std::string body;                     // of the final answer
};

class AnswerReader {
 public:
  enum class State { kNeedBytes, kDone, kFailed };

  // Reads from `bytes` (the connection's reader, which must outlive it) the
  // answer sent by `peer` ("address:port", for the error texts); a body
  // longer than `body_limit` after decoding fails.
  AnswerReader(MessageReader& bytes, std::string peer, size_t body_limit);
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // Takes what the connection's reader holds: kNeedBytes when the answer
  // needs more (read into the reader, then call again), kDone or kFailed
  // when it is over.
  State Take();
  // The peer closed the connection: the end of a body that runs to it, or a
  // failure.
  State Closed();
  // The connection failed (a reset, say), or the time was up.
  State Broken(const boost::beast::error_code& ec);
  State TimedOut(std::chrono::milliseconds timeout);

  // After kFailed: the connection ended before any byte of the answer came,
  // not for want of time. A reused connection that the peer had closed
  // fails so: the request may go again on a new one.
  bool Unanswered() const;
  // After kDone: the connection may serve the next request.
  bool KeepAlive() const;
  // After kDone.
  Answer TakeAnswer();
  // After kFailed.
  const Error& failure() const { return *failure_; }

 private:
  using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

  // Some byte of the answer has come.
  bool Begun() const;

  State HeaderDone();
  State Fail(ErrorKind kind, std::string reason);
  // The kind of a failure of the body: a redirect's answer never came when
  // its body broke off.
  ErrorKind BodyKind() const { return redirect_ ? ErrorKind::kNoAnswer : ErrorKind::kUnreadBody; }

  MessageReader& bytes_;
  const std::string peer_;
  const size_t body_limit_;
  std::unique_ptr<Parser> parser_;
  bool begun_ = false;
  bool in_body_ = false;
  bool redirect_ = false;
  bool timed_out_ = false;
  Answer answer_;
  std::optional<BodySink> sink_;
  std::vector<char> chunk_;
  std::optional<Error> failure_;
};

}  // namespace tz61
