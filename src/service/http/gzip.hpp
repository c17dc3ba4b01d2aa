#pragma once
// gzip compression of a response body: whole, or as one gzip member joined
// from pieces compressed apart, so that a piece that does not change is
// compressed once and reused.

#include <cstdint>
#include <string>
#include <string_view>

#include "service/util/result.hpp"

namespace tz61 {

// A gzip stream of `data` at the default compression level.
Result<std::string> Gzip(std::string_view data);

// Data compressed on its own at the default level: raw deflate blocks ended
// with a sync flush (so that more blocks may follow), with the CRC-32 and the
// length of the data. Made by DeflatePiece, put into a member by
// GzipMember::Append, any number of times.
struct GzipPiece {
  std::string deflated;
  uint32_t crc = 0;
  uint64_t size = 0;
  uint32_t shift = 0;  // the CRC-32 operator of `size` bytes, to combine a CRC-32 with this one's cheaply
};

Result<GzipPiece> DeflatePiece(std::string_view data);

// One gzip member written into `out` piece by piece: the header when made,
// then pieces compressed now (Deflate) or before (Append), then Finish with
// the last block and the trailer, whose CRC-32 is combined from the pieces'.
// Every piece starts without history, so each compresses only against
// itself; a decoder sees one ordinary member.
class GzipMember {
 public:
  explicit GzipMember(std::string& out);

  Result<void> Deflate(std::string_view data);
  void Append(const GzipPiece& piece);
  void Finish();

 private:
  std::string& out_;
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
};

}  // namespace tz61
