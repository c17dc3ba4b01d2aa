#pragma once
// The body sink of the HTTP client: collects an answer's body up to a limit,
// gunzipping it (one gzip member or several in a row) when it came
// compressed. The limit counts the bytes kept, after decoding.

#include <cstddef>
#include <optional>
#include <string>

#include <zlib.h>

namespace tz61 {

class BodySink {
 public:
  BodySink(size_t limit, bool gzip);
  ~BodySink();
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // Takes the next bytes of the body; an error text (the limit passed, bad
  // gzip), or nothing.
  std::optional<std::string> Append(const char* data, size_t n);
  // After the last bytes: an error text when a gzip member ends early.
  std::optional<std::string> Finish() const;

  std::string Take() { return std::move(body_); }
  size_t size() const { return body_.size(); }

 private:
  std::optional<std::string> Keep(const char* data, size_t n);

  size_t limit_;
  bool gzip_;
  bool ready_ = false;
  bool ended_ = false;
  bool seen_input_ = false;
  z_stream z_{};
  std::string body_;
};

}  // namespace tz61
