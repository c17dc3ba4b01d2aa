/*
 * Collects a body in body_, either as it comes or through zlib's inflate. Append may be called
 * with pieces cut at any point, since z_ carries the decoder's state between calls; Finish then
 * checks that the last gzip member was complete. Both paths store through Keep, which enforces the
 * limit.
 */
#include "http_client/body_sink.hpp"

namespace tz61 {

BodySink::BodySink(size_t limit, bool gzip) : limit_(limit), gzip_(gzip) {
  if (gzip_) {
    z_ = {};
    // Adding 16 to the window bits makes zlib expect a gzip wrapper.
    ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
}

BodySink::~BodySink() {
  if (gzip_ && ready_) inflateEnd(&z_);
}

std::optional<std::string> BodySink::Append(const char* data, size_t n) {
  if (!gzip_) return Keep(data, n);
  if (!ready_) return "gzip: cannot set up the decoder";
  seen_input_ = seen_input_ || n > 0;
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z_.avail_in = static_cast<uInt>(n);
  for (;;) {
    if (ended_ && z_.avail_in > 0) {
      inflateReset(&z_);  // another gzip member follows
      ended_ = false;
    }
    char out[16 * 1024];
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = sizeof out;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    if (auto error = Keep(out, sizeof out - z_.avail_out)) return error;
    if (rc == Z_STREAM_END) {
      ended_ = true;
      if (z_.avail_in == 0) return std::nullopt;
      continue;
    }
    if (rc == Z_BUF_ERROR) return std::nullopt;  // wants more input
    if (rc != Z_OK) return std::string("gzip: ") + (z_.msg != nullptr ? z_.msg : "invalid compressed data");
    // A full output buffer may mean more output is pending, so inflate runs again even with no
    // input left; Z_BUF_ERROR ends that turn if nothing was.
    if (z_.avail_in == 0 && z_.avail_out != 0) return std::nullopt;
  }
}

std::optional<std::string> BodySink::Finish() const {
  // A compressed body of zero bytes passes as empty.
  if (gzip_ && seen_input_ && !ended_) return "gzip: the compressed body ends early";
  return std::nullopt;
}

std::optional<std::string> BodySink::Keep(const char* data, size_t n) {
  // body_ never exceeds limit_, so the subtraction cannot wrap. With limit 100 and 90 bytes kept,
  // 10 more fit and 11 fail.
  if (n > limit_ - body_.size()) return "response body is longer than " + std::to_string(limit_) + " bytes";
  body_.append(data, n);
  return std::nullopt;
}

}  // namespace tz61
