#include "service/http/page_cache.hpp"

#include <bit>
#include <optional>
#include <string_view>

#include "service/http/exposition.hpp"
#include "service/http/text_format.hpp"

namespace tz61 {
namespace {

constexpr size_t kFormats = 4;

// A run of steady text shorter than this is compressed with the live text
// around it: a piece of its own would cost a compressor call for the live
// text on each side of it and compress worse. Most families of one series
// are 150-300 bytes, so two unchanged ones side by side make a piece, and so
// does an unchanged one with the HELP and TYPE lines of a changed one.
constexpr size_t kMinRunBytes = 256;

size_t Index(ExpositionFormat format) { return static_cast<size_t>(format); }

// Floats by their bits: the text of -0 is not that of 0, and NaN is NaN.
bool Same(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

bool SameSeries(const Series& a, const Series& b) {
  if (!Same(a.value, b.value) || a.sample_count != b.sample_count || !Same(a.sample_sum, b.sample_sum) ||
      a.labels.size() != b.labels.size() || a.quantiles.size() != b.quantiles.size() ||
      a.buckets.size() != b.buckets.size()) {
    return false;
  }
  for (size_t i = 0; i < a.labels.size(); ++i) {
    if (a.labels[i].name != b.labels[i].name || a.labels[i].value != b.labels[i].value) return false;
  }
  for (size_t i = 0; i < a.quantiles.size(); ++i) {
    if (!Same(a.quantiles[i].quantile, b.quantiles[i].quantile) || !Same(a.quantiles[i].value, b.quantiles[i].value)) {
      return false;
    }
  }
  for (size_t i = 0; i < a.buckets.size(); ++i) {
    if (a.buckets[i].cumulative_count != b.buckets[i].cumulative_count ||
        !Same(a.buckets[i].upper_bound, b.buckets[i].upper_bound)) {
      return false;
    }
  }
  return true;
}

// Same content, so the same text in every format.
bool SameFamily(const MetricFamily& a, const MetricFamily& b) {
  if (a.name != b.name || a.type != b.type || a.help != b.help || a.series.size() != b.series.size()) return false;
  for (size_t i = 0; i < a.series.size(); ++i) {
    if (!SameSeries(a.series[i], b.series[i])) return false;
  }
  return true;
}

}  // namespace

// What is kept of one family: its text in each format with a version, so
// that (family, version) names one text. A collector's family keeps the
// content last written, whose version rises whenever it changes; a text is
// that content's when it has its version. An own family keeps no content
// (it is as large as the registry's series): each text has the generation
// it is at least as new as, and a version that rises whenever the text
// changes.
struct PageCache::Kept {
  struct Text {
    std::shared_ptr<const std::string> text;
    uint64_t version = 0;
    uint64_t generation = 0;  // an own family's
  };
  std::shared_ptr<const MetricFamily> content;  // a collector's family's
  uint64_t version = 0;                         // the content's; for an own family the last one given
  std::array<Text, kFormats> texts;
};

// One family of a scrape: where it is kept, at which version, its text, and
// whether it is unchanged since an earlier scrape. Unchanged families (and
// the lines before the samples of changed ones) join runs, own families and
// collectors' apart: the own ones change with the
// rounds, while a collector's figures (the heap, the CPU time) may change at
// one scrape and not at the next, and a run of own families that gained or
// lost a collector's family at every other scrape would be compressed anew
// each time. A collector's run is short, and compressing it again costs no
// more than compressing it with the live text would.
struct PageCache::Part {
  Kept* kept = nullptr;
  uint64_t version = 0;
  std::shared_ptr<const std::string> text;
  bool unchanged = false;  // the text kept at `version`: may join a run
  bool settled = false;    // found unchanged at the first look
  // Filled while the part is being resolved.
  std::shared_ptr<const MetricFamily> content;  // a collector's family, to write or to keep
  std::shared_ptr<const std::string> previous;  // an own family's kept text, to compare with
  const ScrapedFamily* scraped = nullptr;
};

// A stretch of a family's text in a gzip body: the whole text, or the lines
// before its samples and then the samples. Steady stretches (the whole text
// of an unchanged family, the lines before the samples of a changed one) may
// join a run.
struct PageCache::Segment {
  const Part* part = nullptr;
  size_t begin = 0;
  size_t end = 0;
  bool steady = false;

  std::string_view Text() const { return std::string_view(*part->text).substr(begin, end - begin); }
  bool Own() const { return part->scraped->own.has_value(); }
  // Only the lines before the samples, and so steady whatever its version.
  bool Head() const { return steady && !part->unchanged; }
  Member AsMember() const { return Head() ? Member{part->kept, 0, end} : Member{part->kept, part->version, 0}; }
};

// The gzip piece of consecutive steady segments: the members it was made of
// and the bytes of those that are lines before the samples, one after the
// other.
struct PageCache::KeptRun {
  Members members;
  std::string heads;
  std::shared_ptr<const GzipPiece> piece;
};

PageCache::PageCache() = default;

PageCache::~PageCache() = default;

// Three steps: under the lock, find each family's kept entry and tell the
// unchanged ones (an own family by its generation, a kept collector's family
// by its identity, any other by its content); without it, read and write the
// own families whose generation moved (keeping the kept text when the new one
// is the same) and write the texts that are missing; under the lock again,
// keep what changed. An own family's generation is the one Scrape saw, read
// before its series are: the text holds values at least that new, so keeping
// it under that generation never hides a later change.
std::vector<PageCache::Part> PageCache::Parts(const std::vector<ScrapedFamily>& families, ExpositionFormat format) {
  const size_t f = Index(format);
  std::vector<Part> parts(families.size());
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < families.size(); ++i) {
      const ScrapedFamily& family = families[i];
      Part& part = parts[i];
      part.scraped = &family;
      auto& slot = family.own ? own_[family.own->Identity()] : collected_[family.Collected().name];
      if (!slot) slot = std::make_unique<Kept>();
      part.kept = slot.get();
      const Kept& kept = *slot;
      const Kept::Text& kept_text = kept.texts[f];
      if (family.own) {
        if (!kept_text.text) continue;
        part.version = kept_text.version;
        if (kept_text.generation == family.own->Generation()) {
          part.text = kept_text.text;
          part.unchanged = part.settled = true;
        } else {
          part.previous = kept_text.text;
        }
        continue;
      }
      if (!kept.content || (kept.content != family.kept && !SameFamily(*kept.content, family.Collected()))) continue;
      part.unchanged = part.settled = true;
      part.version = kept.version;
      if (kept_text.version == kept.version) part.text = kept_text.text;
      if (!part.text) part.content = kept.content;  // to write the text from
    }
  }
  bool store = false;
  for (Part& part : parts) {
    if (part.text) continue;
    store = true;
    auto text = std::make_shared<std::string>();
    if (part.scraped->own) {
      if (part.previous) text->reserve(part.previous->size());
      AppendFamily(*text, part.scraped->own->Read(), format);
      if (part.previous && *part.previous == *text) {
        // The generation moved but nothing that is written did (a gauge set
        // back to its value): the kept text serves.
        part.text = part.previous;
        part.unchanged = true;
      } else {
        part.text = std::move(text);
      }
      continue;
    }
    if (!part.unchanged) part.content = part.scraped->kept;  // empty for a family delivered as a copy
    AppendFamily(*text, part.content ? *part.content : part.scraped->Collected(), format);
    part.text = std::move(text);
  }
  if (!store) return parts;
  std::lock_guard lock(mutex_);
  for (Part& part : parts) {
    if (part.settled && part.text == part.kept->texts[f].text) continue;
    Kept& kept = *part.kept;
    Kept::Text& kept_text = kept.texts[f];
    if (part.scraped->own) {
      const uint64_t generation = part.scraped->own->Generation();
      // A scrape beside this one may have kept a later generation already.
      if (kept_text.text && kept_text.generation > generation) continue;
      if (kept_text.text && (kept_text.text == part.text || *kept_text.text == *part.text)) {
        kept_text.generation = generation;
        part.text = kept_text.text;
        part.unchanged = true;
      } else {
        kept_text = Kept::Text{part.text, ++kept.version, generation};
      }
      part.version = kept_text.version;
      continue;
    }
    if (part.settled) {
      // A text written now for a content kept before.
      if (kept.version == part.version && kept_text.version != kept.version) {
        kept_text = Kept::Text{part.text, kept.version, 0};
      }
      continue;
    }
    const MetricFamily& content = part.content ? *part.content : part.scraped->Collected();
    if (kept.content && (kept.content.get() == &content || SameFamily(*kept.content, content))) {
      // The content a scrape beside this one kept meanwhile: still unchanged.
      if (kept_text.version != kept.version) kept_text = Kept::Text{part.text, kept.version, 0};
      part.unchanged = true;
      part.version = kept.version;
      continue;
    }
    kept.content = part.content ? part.content : std::make_shared<const MetricFamily>(part.scraped->collected);
    ++kept.version;
    kept_text = Kept::Text{part.text, kept.version, 0};  // the other formats' texts are of an older version
    part.version = kept.version;
  }
  return parts;
}

// A kept run serves when its members are these segments' and the lines
// before the samples among them are the same bytes (they are the same as long
// as a family's help and type are).
std::shared_ptr<const GzipPiece> PageCache::RunPiece(ExpositionFormat format, const std::vector<Segment>& segments,
                                                     size_t begin, size_t end) {
  const Segment& first = segments[begin];
  const Segment& last = segments[end - 1];
  const RunKey key{Index(format), first.part->kept, first.Head(), last.part->kept, last.Head()};
  const auto serves = [&](const KeptRun& run) {
    if (run.members.size() != end - begin) return false;
    size_t at = 0;
    for (size_t i = begin; i < end; ++i) {
      const Segment& segment = segments[i];
      if (!(run.members[i - begin] == segment.AsMember())) return false;
      if (!segment.Head()) continue;
      if (std::string_view(run.heads).substr(at, segment.end) != segment.Text()) return false;
      at += segment.end;
    }
    return true;
  };
  {
    std::lock_guard lock(mutex_);
    const auto found = runs_.find(key);
    if (found != runs_.end() && serves(*found->second)) return found->second->piece;
  }
  auto run = std::make_unique<KeptRun>();
  run->members.reserve(end - begin);
  thread_local std::string joined;
  joined.clear();
  for (size_t i = begin; i < end; ++i) {
    run->members.push_back(segments[i].AsMember());
    if (segments[i].Head()) run->heads += segments[i].Text();
    joined += segments[i].Text();
  }
  auto piece = DeflatePiece(joined);
  if (!piece) return nullptr;
  run->piece = std::make_shared<const GzipPiece>(std::move(*piece));
  auto shared = run->piece;
  std::lock_guard lock(mutex_);
  runs_[key] = std::move(run);
  return shared;
}

bool PageCache::WriteGzip(const std::vector<Part>& parts, ExpositionFormat format, std::string& out) {
  thread_local std::vector<Segment> segments;
  segments.clear();
  for (const Part& part : parts) {
    const size_t size = part.text->size();
    if (part.unchanged) {
      segments.push_back(Segment{&part, 0, size, true});
    } else if (format == ExpositionFormat::Text) {
      const size_t head = TextHeadSize(*part.text);
      segments.push_back(Segment{&part, 0, head, true});
      segments.push_back(Segment{&part, head, size, false});
    } else {
      segments.push_back(Segment{&part, 0, size, false});
    }
  }
  const size_t start = out.size();
  GzipMember member(out);
  // What is not compressed before is gathered here and compressed when a
  // kept run or the end comes.
  thread_local std::string live;
  live.clear();
  const auto flush_live = [&] {
    if (live.empty()) return true;
    const bool done = member.Deflate(live).has_value();
    live.clear();
    return done;
  };
  for (size_t i = 0; i < segments.size();) {
    size_t end = i;
    size_t bytes = 0;
    const bool own = segments[i].Own();
    while (end < segments.size() && segments[end].steady && segments[end].Own() == own) {
      bytes += segments[end].end - segments[end].begin;
      ++end;
    }
    if (bytes < kMinRunBytes) {
      live += segments[i].Text();
      ++i;
      continue;
    }
    const auto piece = RunPiece(format, segments, i, end);
    if (!piece || !flush_live()) {
      out.resize(start);
      return false;
    }
    member.Append(*piece);
    i = end;
  }
  if (!flush_live()) {
    out.resize(start);
    return false;
  }
  member.Finish();
  return true;
}

bool PageCache::Write(const std::vector<ScrapedFamily>& families, ExpositionFormat format, bool gzip,
                      std::string& out) {
  const std::vector<Part> parts = Parts(families, format);
  if (gzip) return WriteGzip(parts, format, out);
  size_t size = out.size();
  for (const Part& part : parts) size += part.text->size();
  out.reserve(size);
  for (const Part& part : parts) out += *part.text;
  return true;
}

}  // namespace tz61
