#pragma once
// What a scrape writes, kept between scrapes: the text of each of the
// registry's own families in each format, written again only once the
// family's generation has moved, and the gzip pieces of runs of such
// families that were already kept at the scrape before. Between two rounds a
// scrape then writes and compresses only the collectors' families (process
// and run-time statistics) and the handler's own counters; the body is the
// same, byte for byte, as WriteFamilies of the registry's Gather at that
// moment, and its gzip form decodes to it.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/http/gzip.hpp"
#include "service/http/negotiation.hpp"
#include "service/metrics/registry.hpp"

namespace tz61 {

// Thread-safe: scrapes write beside each other, and the kept texts are
// shared, not copied, while they are in use. What it keeps is bounded by the
// registry's own families (never removed) times the four formats.
class PageCache {
 public:
  // Appends the body of `families` (a Scrape of one registry, always the
  // same) in `format` to `out`, as one gzip member when `gzip`. False when
  // the compressor failed; `out` is then left as it was.
  bool Write(const std::vector<ScrapedFamily>& families, ExpositionFormat format, bool gzip, std::string& out);

 private:
  static constexpr size_t kFormats = 4;
  using Text = std::shared_ptr<const std::string>;
  using Members = std::vector<std::pair<const void*, uint64_t>>;  // identity, generation

  struct Kept {
    uint64_t generation = 0;
    Text text;
  };
  // The gzip piece of consecutive own families at the generations given.
  struct KeptRun {
    Members members;
    std::shared_ptr<const GzipPiece> piece;
  };

  // Each own family's text at its scraped generation: kept ones, and the
  // others written now and kept. `hits[i]` tells the kept ones apart.
  std::vector<Text> OwnTexts(const std::vector<ScrapedFamily>& families, ExpositionFormat format,
                             std::vector<bool>& hits);
  std::shared_ptr<const GzipPiece> RunPiece(ExpositionFormat format, const std::vector<ScrapedFamily>& families,
                                            const std::vector<Text>& texts, size_t begin, size_t end);
  bool WriteGzip(const std::vector<ScrapedFamily>& families, ExpositionFormat format, const std::vector<Text>& texts,
                 const std::vector<bool>& hits, std::string& out);

  std::mutex mutex_;
  std::unordered_map<const void*, std::array<Kept, kFormats>> kept_;
  std::map<std::pair<size_t, const void*>, KeptRun> runs_;  // by format and first member
};

}  // namespace tz61
