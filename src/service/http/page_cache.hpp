#pragma once
// What a scrape writes, kept between scrapes: each family's text in each
// format (and a collector's family's last content), and the gzip pieces of
// runs of families that did not change. A family of the registry's own is
// read again only once its generation has moved (the rule it relies on is
// written in metrics/registry.hpp), and its new text replaces the kept one
// only when it differs; a collector's family (process and run-time figures)
// is delivered at every scrape and compared with the content kept under its
// name, unless it is a KeptCollector's and the very object kept. A family
// whose content is the same is not written again, and a
// long enough run of unchanged families (own ones and collectors' apart) is
// compressed once; in the text format the HELP and TYPE lines of a family
// whose samples changed stay in the run before them. So between two rounds a
// scrape writes little more than the figures that moved (CPU time, the scrape
// counter, the heap) and compresses only their sample lines. The body is the
// same, byte for byte, as WriteFamilies of the registry's Gather at that
// moment, and its gzip form decodes to it.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "service/http/gzip.hpp"
#include "service/http/negotiation.hpp"
#include "service/metrics/registry.hpp"

namespace tz61 {

// Thread-safe: scrapes write beside each other, and the kept texts are
// shared, not copied, while they are in use. What it keeps is bounded by the
// registry's own families (never removed) and the names the collectors
// deliver, times the four formats, and for the gzip pieces by one run for
// each pair of families (its first and its last) and format.
class PageCache {
 public:
  PageCache();
  ~PageCache();
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  // Appends the body of `families` (a Scrape of one registry, always the
  // same) in `format` to `out`, as one gzip member when `gzip`. False when
  // the compressor failed; `out` is then left as it was.
  bool Write(const std::vector<ScrapedFamily>& families, ExpositionFormat format, bool gzip, std::string& out);

 private:
  struct Kept;
  struct Part;
  struct Segment;
  struct KeptRun;
  // One family's text in a run: the whole text at a version (head 0), or its
  // first `head` bytes, the lines before the samples (version 0).
  struct Member {
    const Kept* kept = nullptr;
    uint64_t version = 0;
    size_t head = 0;
    bool operator==(const Member&) const = default;
  };
  using Members = std::vector<Member>;
  // A run's format and its first and last member (family, and whether only
  // its lines before the samples).
  using RunKey = std::tuple<size_t, const Kept*, bool, const Kept*, bool>;

  std::vector<Part> Parts(const std::vector<ScrapedFamily>& families, ExpositionFormat format);
  std::shared_ptr<const GzipPiece> RunPiece(ExpositionFormat format, const std::vector<Segment>& segments, size_t begin,
                                            size_t end);
  bool WriteGzip(const std::vector<Part>& parts, ExpositionFormat format, std::string& out);

  std::mutex mutex_;
  std::unordered_map<const void*, std::unique_ptr<Kept>> own_;        // by the family's identity
  std::unordered_map<std::string, std::unique_ptr<Kept>> collected_;  // by name
  std::map<RunKey, std::unique_ptr<KeptRun>> runs_;
};

}  // namespace tz61
