/*
 * Judges a request by its bytes and headers alone: whether it has begun, which status answers a
 * failed read, and which headers are refused although they parsed. RequestStart looks at the
 * reader's held bytes before any parsing. AnswerFor then takes the error a read ended with, and
 * FramingFault a header that was read whole; both give a status to answer with, or nothing. Only
 * RequestStart keeps state between calls.
 */
#include "service/http/request_framing.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>

#include "service/http/beast_text.hpp"
#include "service/util/text.hpp"

namespace tz61 {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The elements of a comma-separated header list (every line of `field`),
// without the blanks around them; empty elements are left out.
std::vector<std::string_view> ListElements(const http::fields& fields, http::field field) {
  // The views point into `fields`, which must outlive them.
  std::vector<std::string_view> elements;
  const auto [first, last] = fields.equal_range(field);
  for (auto line = first; line != last; ++line) {
    std::string_view rest = Std(line->value());
    while (!rest.empty()) {
      const size_t comma = std::min(rest.find(','), rest.size());
      std::string_view element = rest.substr(0, comma);
      // The last element has no comma after it, so the step is capped at what is left: for "a, b"
      // it removes 2 bytes, then the remaining 2 rather than 3.
      rest.remove_prefix(std::min(comma + 1, rest.size()));
      while (!element.empty() && (element.front() == ' ' || element.front() == '\t')) element.remove_prefix(1);
      while (!element.empty() && (element.back() == ' ' || element.back() == '\t')) element.remove_suffix(1);
      if (!element.empty()) elements.push_back(element);
    }
  }
  return elements;
}

// The length of the empty line at the start of `bytes`: 2 for "\r\n", 1 for
// "\n", 0 when they begin with anything else; nothing when they do not tell
// yet (none, or a lone "\r").
std::optional<size_t> EmptyLineBefore(std::string_view bytes) {
  if (bytes.starts_with("\r\n")) return 2;
  if (bytes.starts_with('\n')) return 1;
  if (bytes.empty() || bytes == "\r") return std::nullopt;
  return 0;
}

}  // namespace

bool RequestStart::Ready(MessageReader& reader) {
  // One empty line is gone already; a second one is not dropped but counts as the request's first
  // bytes.
  if (skipped_) return reader.held() > 0;
  const std::optional<size_t> empty_line = EmptyLineBefore(reader.Held());
  if (!empty_line) return false;
  if (*empty_line == 0) return true;
  reader.Consume(*empty_line);
  skipped_ = true;
  // The empty line may have been all that was held; the next call then takes the short way above.
  return reader.held() > 0;
}

std::optional<http::status> AnswerFor(const beast::error_code& ec) {
  if (Overrun overrun; IsOverrun(ec, overrun)) {
    return overrun == Overrun::kChunkLine ? http::status::bad_request : http::status::request_header_fields_too_large;
  }
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  // Socket and timer errors belong to other categories and get no answer; bad_method serves only
  // to name the category of the HTTP parser's errors.
  if (ec.category() != beast::error_code(http::error::bad_method).category()) return std::nullopt;
  // These share that category but do not mean malformed input, so they must be sorted out before
  // the 400 below.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::need_more ||
      ec == http::error::need_buffer || ec == http::error::end_of_chunk || ec == http::error::buffer_overflow ||
      ec == http::error::stale_parser || ec == http::error::short_read) {
    return std::nullopt;
  }
  return http::status::bad_request;
}

std::optional<http::status> FramingFault(const http::request_header<>& header) {
  const size_t hosts = header.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && header.version() >= 11)) return http::status::bad_request;
  // Past this line an empty list means a header that is there but names no coding, such as a lone
  // comma.
  if (header.count(http::field::transfer_encoding) == 0) return std::nullopt;
  const std::vector<std::string_view> codings = ListElements(header, http::field::transfer_encoding);
  // The test for empty must precede back(). "chunked, gzip" fails here with 400, while "gzip,
  // chunked" passes and gets 501 below.
  if (header.version() < 11 || codings.empty() || !EqualsIgnoringAsciiCase(codings.back(), "chunked")) {
    return http::status::bad_request;
  }
  if (codings.size() > 1) return http::status::not_implemented;
  return std::nullopt;
}

}  // namespace tz61
