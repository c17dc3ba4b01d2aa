/*
 * Turns the bytes held by a connection's reader into one Answer, as a state machine that its
 * caller drives. Take works through header blocks until HeaderDone has judged status, redirect and
 * encoding, then moves the body chunk by chunk into sink_. On kNeedBytes the caller reads more and
 * calls again; a close, an error or a time-out comes in through Closed, Broken or TimedOut. The
 * first of these stages ends by setting in_body_, which, with redirect_, decides the kind of a
 * later failure.
 */
#include "http_client/answer_reader.hpp"

#include <utility>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "http_client/connect.hpp"
#include "http_client/http_target.hpp"
#include "service/util/duration.hpp"
#include "service/util/text.hpp"

namespace tz61 {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// One turn of the body: what the parser hands over at a time.
constexpr size_t kBodyChunk = 64 * 1024;

bool IsRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

AnswerReader::AnswerReader(MessageReader& bytes, std::string peer, size_t body_limit)
    : bytes_(bytes), peer_(std::move(peer)), body_limit_(body_limit), parser_(std::make_unique<Parser>()) {
  bytes_.NewMessage();
  // The parser's own limit is lifted because the sink enforces body_limit_, which counts bytes
  // after decoding.
  parser_->body_limit(boost::none);
}

// begun_ is needed beside got_some(): an interim answer replaces the parser, and the new one has
// got nothing yet.
bool AnswerReader::Begun() const { return begun_ || parser_->got_some() || bytes_.held() > 0; }

bool AnswerReader::Unanswered() const { return failure_ && !in_body_ && !timed_out_ && !Begun(); }

// Bytes left over after the answer belong to no request, so a connection holding some is not
// reused.
bool AnswerReader::KeepAlive() const { return parser_->keep_alive() && bytes_.held() == 0; }

Answer AnswerReader::TakeAnswer() {
  // A redirect's body is read to its end but not handed over; the answer then carries just status
  // and location.
  if (!redirect_) answer_.body = sink_->Take();
  return std::move(answer_);
}

AnswerReader::State AnswerReader::Fail(ErrorKind kind, std::string reason) {
  failure_ = Error{std::move(reason), kind};
  return State::kFailed;
}

AnswerReader::State AnswerReader::Take() {
  if (failure_) return State::kFailed;
  while (!in_body_) {
    const beast::error_code ec = bytes_.Parse(*parser_, true);
    if (ec == http::error::need_more) return State::kNeedBytes;
    if (ec) return Broken(ec);
    const unsigned status = parser_->get().result_int();
    // A 103 loops for the next header block, while 204 goes on. 101 counts as final because no
    // further HTTP answer follows it.
    if (status >= 200 || status < 100 || status == 101) return HeaderDone();
    // An interim answer: the next header block follows.
    begun_ = true;
    // A Beast parser reads a single message, so the next block needs a fresh one.
    parser_ = std::make_unique<Parser>();
    parser_->body_limit(boost::none);
  }
  for (;;) {
    parser_->get().body().data = chunk_.data();
    parser_->get().body().size = chunk_.size();
    beast::error_code ec = bytes_.Parse(*parser_, false);
    const size_t got = chunk_.size() - parser_->get().body().size;
    // Stored before ec is looked at, since need_buffer and need_more can come with body bytes. If
    // 60000 of the chunk's 65536 bytes are still free, got is 5536.
    if (auto error = sink_->Append(chunk_.data(), got)) return Fail(BodyKind(), std::move(*error));
    if (ec == http::error::need_buffer) continue;
    if (ec == http::error::need_more) return State::kNeedBytes;
    if (ec) return Broken(ec);
    if (auto error = sink_->Finish()) return Fail(BodyKind(), std::move(*error));
    return State::kDone;
  }
}

AnswerReader::State AnswerReader::HeaderDone() {
  const auto& head = parser_->get();
  answer_.status = head.result_int();
  const auto location = head.find(http::field::location);
  // A 301 without Location is treated as a final answer, body included.
  redirect_ = IsRedirect(answer_.status) && location != head.end();
  if (redirect_) answer_.location = Text(location->value());
  const std::string encoding = AsciiLowerCase(Text(head[http::field::content_encoding]));
  // A redirect's encoding is ignored: its body goes into the sink undecoded, still under the
  // limit.
  const bool gzip = !redirect_ && (encoding == "gzip" || encoding == "x-gzip");
  if (!redirect_ && !gzip && !encoding.empty() && encoding != "identity") {
    return Fail(ErrorKind::kUnreadBody, "unsupported content encoding \"" + encoding + "\"");
  }
  in_body_ = true;
  sink_.emplace(body_limit_, gzip);
  chunk_.resize(kBodyChunk);
  // Body bytes may have come along with the header, so they are taken before more are asked for.
  return Take();
}

AnswerReader::State AnswerReader::Closed() {
  if (failure_) return State::kFailed;
  const beast::error_code ec = bytes_.End(*parser_);
  if (ec) return Broken(ec);
  // The body ran to the end of the connection: what is left of it is in the
  // parser's hands.
  return Take();
}

AnswerReader::State AnswerReader::Broken(const beast::error_code& ec) {
  std::string reason = ErrorText(ec);
  if (Overrun overrun; IsOverrun(ec, overrun)) reason = OverrunText(overrun, bytes_.budget());
  if (!in_body_) return Fail(ErrorKind::kNoAnswer, "reading the answer from " + peer_ + ": " + reason);
  return Fail(BodyKind(), "reading the body from " + peer_ + ": " + reason);
}

AnswerReader::State AnswerReader::TimedOut(std::chrono::milliseconds timeout) {
  timed_out_ = true;
  if (!in_body_) {
    return Fail(ErrorKind::kNoAnswer,
                "timed out after " + FormatDuration(timeout) + " waiting for the answer from " + peer_);
  }
  return Fail(BodyKind(), "timed out after " + FormatDuration(timeout) + " reading the body (" +
                              std::to_string(sink_->size()) + " bytes so far)");
}

}  // namespace tz61
