#include "service/http/gzip.hpp"

// Input pointers to const data.
#define ZLIB_CONST
#include <zlib.h>

namespace tz61 {

Result<std::string> Gzip(std::string_view data) {
  // One compressor per thread, reset between uses: its state (about 270 kB)
  // is allocated once instead of at every scrape.
  struct Deflater {
    z_stream stream{};
    bool ready = false;
    ~Deflater() {
      if (ready) deflateEnd(&stream);
    }
  };
  thread_local Deflater deflater;
  z_stream& stream = deflater.stream;
  if (!deflater.ready) {
    stream = z_stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Fail("gzip: cannot initialise the compressor");
    }
    deflater.ready = true;
  } else if (deflateReset(&stream) != Z_OK) {
    return Fail("gzip: cannot reset the compressor");
  }
  std::string out;
  out.resize(deflateBound(&stream, data.size()));
  stream.next_in = reinterpret_cast<const Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream, Z_FINISH);
  // deflateBound is an upper bound for one call, but keep going if it was not.
  while (rc == Z_OK || rc == Z_BUF_ERROR) {
    const size_t used = out.size() - stream.avail_out;
    out.resize(out.size() * 2 + 64);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    stream.avail_out = static_cast<uInt>(out.size() - used);
    rc = deflate(&stream, Z_FINISH);
  }
  const size_t used = out.size() - stream.avail_out;
  stream.next_in = nullptr;
  stream.next_out = nullptr;
  if (rc != Z_STREAM_END) return Fail("gzip: compression failed");
  out.resize(used);
  return out;
}

}  // namespace tz61
