#include "http_wire/message_reader.hpp"

#include <algorithm>
#include <limits>

namespace tz61 {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kShortestChunkedEnd = "0\r\n\r\n";

// The length of a line whose end has not come (yet), without the carriage
// return that may begin its end.
size_t LineLength(std::string_view line) { return line.size() - (line.ends_with('\r') ? 1 : 0); }

// Boost's categories are static objects, never deleted through a base
// pointer: its destructor is not virtual by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class OverrunErrors final : public beast::error_category {
 public:
  const char* name() const noexcept override { return "tz61.read_budget"; }
  std::string message(int value) const override {
    switch (static_cast<Overrun>(value)) {
      case Overrun::kHeader:
        return "the header block is too long";
      case Overrun::kChunkLine:
        return "the chunk-size line is too long";
      case Overrun::kTrailerField:
        return "a trailer field is too long";
      case Overrun::kTrailers:
        return "the trailer section is too long";
    }
    return "the read budget is spent";
  }
};
#pragma GCC diagnostic pop

}  // namespace

size_t ReadBudget::Capacity() const {
  // A last chunk's line and its trailers with their line ends: the leading
  // one of the chunk-data before it, the line's own, and the empty line.
  return std::max(header_bytes, line_bytes + trailer_bytes + 3 * kCrlf.size());
}

const beast::error_category& OverrunCategory() {
  static const OverrunErrors category;
  return category;
}

beast::error_code MakeErrorCode(Overrun overrun) { return {static_cast<int>(overrun), OverrunCategory()}; }

bool IsOverrun(const beast::error_code& ec, Overrun& overrun) {
  if (ec.category() != OverrunCategory()) return false;
  overrun = static_cast<Overrun>(ec.value());
  return true;
}

std::string OverrunText(Overrun overrun, const ReadBudget& budget) {
  switch (overrun) {
    case Overrun::kHeader:
      return "the header block is longer than " + std::to_string(budget.header_bytes) + " bytes";
    case Overrun::kChunkLine:
      return "a chunk-size line is longer than " + std::to_string(budget.line_bytes) + " bytes";
    case Overrun::kTrailerField:
      return "a trailer field is longer than " + std::to_string(budget.line_bytes) + " bytes";
    case Overrun::kTrailers:
      return "the trailer section is longer than " + std::to_string(budget.trailer_bytes) + " bytes";
  }
  return MakeErrorCode(overrun).message();
}

MessageReader::MessageReader(const ReadBudget& budget) : budget_(budget), buffer_(budget.Capacity()) {}

boost::asio::mutable_buffer MessageReader::Room(size_t want) {
  const size_t room = budget_.Capacity() - std::min(buffer_.size(), budget_.Capacity());
  return buffer_.prepare(std::min(std::max<size_t>(want, 1), room));
}

std::string_view MessageReader::Held() const {
  return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
}

template <bool isRequest>
beast::error_code MessageReader::Parse(http::basic_parser<isRequest>& parser, bool header_only) {
  // A turn that takes nothing may still move the parser on (from its header
  // to its body); two in a row mean it waits for bytes.
  for (int idle = 0;;) {
    if (parser.is_done() || (header_only && parser.is_header_done())) return {};
    const bool in_header = !parser.is_header_done();
    if (in_header) {
      const size_t room = budget_.header_bytes - std::min(header_used_, budget_.header_bytes);
      parser.header_limit(
          static_cast<std::uint32_t>(std::min<size_t>(room, std::numeric_limits<std::uint32_t>::max())));
    }
    parser.eager(!header_only);
    beast::error_code ec;
    // Fewer bytes than the shortest end of a chunked body ("0\r\n\r\n")
    // cannot end one; Beast's parser, once it has seen the last chunk's line,
    // takes being handed fewer for a fault of its own.
    const bool too_few = parser.is_header_done() && parser.chunked() && buffer_.size() < kShortestChunkedEnd.size();
    const size_t used = buffer_.size() == 0 || too_few ? 0 : parser.put(buffer_.data(), ec);
    buffer_.consume(used);
    // Interim answers are read header by header: what they took counts
    // against the room of the answer's header.
    if (in_header && header_only) header_used_ += used;
    if ((buffer_.size() == 0 || too_few) && !ec && !parser.is_done() && !(header_only && parser.is_header_done())) {
      ec = http::error::need_more;
    }
    if (!ec && used == 0 && ++idle > 1) ec = http::error::need_more;
    if (ec == http::error::need_more) return Check(parser);
    if (ec) return ec;
    if (used > 0) idle = 0;
  }
}

template <bool isRequest>
beast::error_code MessageReader::Check(const http::basic_parser<isRequest>& parser) const {
  const std::string_view held = Held();
  const bool full = held.size() >= budget_.Capacity();
  if (!parser.is_header_done()) {
    if (full || header_used_ + held.size() > budget_.header_bytes) return MakeErrorCode(Overrun::kHeader);
    return http::error::need_more;
  }
  // Past the header only a chunked body leaves bytes behind: a chunk-size
  // line that has not ended, or the last chunk's with its trailers, which
  // the parser takes only once the empty line after them is there.
  std::string_view rest = held;
  if (rest.starts_with(kCrlf)) rest.remove_prefix(kCrlf.size());  // the end of the chunk-data before
  const size_t eol = rest.find(kCrlf);
  if (eol == std::string_view::npos) {
    if (full || LineLength(rest) > budget_.line_bytes) return MakeErrorCode(Overrun::kChunkLine);
    return http::error::need_more;
  }
  if (eol > budget_.line_bytes) return MakeErrorCode(Overrun::kChunkLine);
  // The trailer fields, the last one perhaps not ended yet.
  const std::string_view trailers = rest.substr(eol + kCrlf.size());
  for (std::string_view fields = trailers; !fields.empty();) {
    const size_t end = std::min(fields.find(kCrlf), fields.size());
    if (LineLength(fields.substr(0, end)) > budget_.line_bytes) return MakeErrorCode(Overrun::kTrailerField);
    fields.remove_prefix(std::min(end + kCrlf.size(), fields.size()));
  }
  if (full || trailers.size() > budget_.trailer_bytes) return MakeErrorCode(Overrun::kTrailers);
  return http::error::need_more;
}

template <bool isRequest>
beast::error_code MessageReader::End(http::basic_parser<isRequest>& parser) {
  if (!parser.got_some()) return http::error::end_of_stream;
  beast::error_code ec;
  parser.put_eof(ec);
  return ec;
}

template beast::error_code MessageReader::Parse(http::basic_parser<true>&, bool);
template beast::error_code MessageReader::Parse(http::basic_parser<false>&, bool);
template beast::error_code MessageReader::End(http::basic_parser<true>&);
template beast::error_code MessageReader::End(http::basic_parser<false>&);

}  // namespace tz61
