#include "service/http/gzip.hpp"

// Input pointers to const data.
#define ZLIB_CONST
#include <zlib.h>

namespace tz61 {
namespace {

// One compressor per thread and kind, reset between uses: its state (about
// 270 kB) is allocated once instead of at every scrape.
struct Deflater {
  z_stream stream{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&stream);
  }
};

// The match index of the raw compressor, which compresses pieces of a page:
// 2^(6 + 7) hash chains, a quarter of the default's. The pieces are a few
// hundred bytes to a few hundred kilobytes of exposition text, which it
// compresses as well as the default does (the service's full page to the
// same size); a reset clears 16 KiB of index instead of 64, and its state is
// about 100 kB smaller.
constexpr int kPieceMemoryLevel = 6;

// A gzip wrapper (15 + 16) or raw deflate (-15) at the default level.
Result<z_stream*> ReadyDeflater(int window_bits) {
  thread_local Deflater gzip_deflater;
  thread_local Deflater raw_deflater;
  Deflater& deflater = window_bits > 0 ? gzip_deflater : raw_deflater;
  z_stream& stream = deflater.stream;
  if (!deflater.ready) {
    stream = z_stream{};
    const int memory_level = window_bits > 0 ? 8 : kPieceMemoryLevel;
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, memory_level, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      return Fail("gzip: cannot initialise the compressor");
    }
    deflater.ready = true;
  } else if (deflateReset(&stream) != Z_OK) {
    return Fail("gzip: cannot reset the compressor");
  }
  return &stream;
}

// Compresses `data` with `flush` (Z_FINISH or Z_SYNC_FLUSH) and appends the
// output to `out`.
Result<void> Compress(z_stream& stream, std::string_view data, int flush, std::string& out) {
  const size_t start = out.size();
  // deflateBound covers Z_FINISH; a sync flush adds its empty stored block.
  out.resize(start + deflateBound(&stream, data.size()) + 16);
  stream.next_in = reinterpret_cast<const Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data() + start);
  stream.avail_out = static_cast<uInt>(out.size() - start);
  int rc = deflate(&stream, flush);
  // The bound should hold for one call, but keep going if it did not. A sync
  // flush is done when its input is used and room was left over (a repeated
  // call with nothing left to do reports Z_BUF_ERROR).
  const auto done = [&] {
    if (flush == Z_FINISH) return rc == Z_STREAM_END;
    return (rc == Z_OK || rc == Z_BUF_ERROR) && stream.avail_in == 0 && stream.avail_out != 0;
  };
  while (!done() && (rc == Z_OK || rc == Z_BUF_ERROR)) {
    const size_t used = out.size() - stream.avail_out;
    out.resize(out.size() * 2 + 64);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    stream.avail_out = static_cast<uInt>(out.size() - used);
    rc = deflate(&stream, flush);
  }
  const size_t used = out.size() - stream.avail_out;
  stream.next_in = nullptr;
  stream.next_out = nullptr;
  if (!done()) {
    out.resize(start);
    return Fail("gzip: compression failed");
  }
  out.resize(used);
  return {};
}

// The CRC-32 of what `crc` is the CRC-32 of, followed by `data`.
uint32_t Crc(uint32_t crc, std::string_view data) {
  return static_cast<uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

void AppendLittleEndian32(std::string& out, uint64_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

Result<std::string> Gzip(std::string_view data) {
  auto stream = ReadyDeflater(15 + 16);
  if (!stream) return Forward(stream);
  std::string out;
  if (auto done = Compress(**stream, data, Z_FINISH, out); !done) return Forward(done);
  return out;
}

Result<GzipPiece> DeflatePiece(std::string_view data) {
  auto stream = ReadyDeflater(-15);
  if (!stream) return Forward(stream);
  GzipPiece piece;
  if (auto done = Compress(**stream, data, Z_SYNC_FLUSH, piece.deflated); !done) return Forward(done);
  piece.crc = Crc(0, data);
  piece.size = data.size();
  piece.shift = static_cast<uint32_t>(crc32_combine_gen64(static_cast<z_off64_t>(data.size())));
  return piece;
}

// The header as zlib writes it at the default level: no name, no time,
// extra flags 0, operating system 3 (Unix).
GzipMember::GzipMember(std::string& out) : out_(out) { out_.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10); }

Result<void> GzipMember::Deflate(std::string_view data) {
  auto stream = ReadyDeflater(-15);
  if (!stream) return Forward(stream);
  if (auto done = Compress(**stream, data, Z_SYNC_FLUSH, out_); !done) return done;
  crc_ = Crc(crc_, data);
  size_ += data.size();
  return {};
}

void GzipMember::Append(const GzipPiece& piece) {
  out_ += piece.deflated;
  crc_ = static_cast<uint32_t>(crc32_combine_op(crc_, piece.crc, piece.shift));
  size_ += piece.size;
}

// Every piece ended on a byte boundary (the sync flush): the last block is
// an empty final block of fixed codes, then CRC-32 and length modulo 2^32,
// both little-endian.
void GzipMember::Finish() {
  out_.append("\x03\x00", 2);
  AppendLittleEndian32(out_, crc_);
  AppendLittleEndian32(out_, size_ & 0xffffffffu);
}

}  // namespace tz61
