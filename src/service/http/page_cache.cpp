#include "service/http/page_cache.hpp"

#include "service/http/exposition.hpp"
#include "service/http/text_format.hpp"

namespace tz61 {
namespace {

size_t Index(ExpositionFormat format) { return static_cast<size_t>(format); }

}  // namespace

// The generation is the one Scrape saw, read before the series are: the text
// holds values at least that new, so keeping it under that generation never
// hides a later change.
std::vector<PageCache::Text> PageCache::OwnTexts(const std::vector<ScrapedFamily>& families, ExpositionFormat format,
                                                 std::vector<bool>& hits) {
  const size_t f = Index(format);
  std::vector<Text> texts(families.size());
  hits.assign(families.size(), false);
  bool missed = false;
  {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < families.size(); ++i) {
      const auto& own = families[i].own;
      if (!own) continue;
      const Kept& kept = kept_[own->Identity()][f];
      if (kept.text && kept.generation == own->Generation()) {
        texts[i] = kept.text;
        hits[i] = true;
      } else {
        missed = true;
      }
    }
  }
  if (!missed) return texts;
  for (size_t i = 0; i < families.size(); ++i) {
    if (!families[i].own || hits[i]) continue;
    auto text = std::make_shared<std::string>();
    AppendFamily(*text, families[i].own->Read(), format);
    texts[i] = std::move(text);
  }
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < families.size(); ++i) {
    const auto& own = families[i].own;
    if (!own || hits[i]) continue;
    // A scrape beside this one may have kept a later generation already.
    Kept& kept = kept_[own->Identity()][f];
    if (!kept.text || kept.generation < own->Generation()) kept = Kept{own->Generation(), texts[i]};
  }
  return texts;
}

std::shared_ptr<const GzipPiece> PageCache::RunPiece(ExpositionFormat format,
                                                     const std::vector<ScrapedFamily>& families,
                                                     const std::vector<Text>& texts, size_t begin, size_t end) {
  Members members;
  members.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) members.emplace_back(families[i].own->Identity(), families[i].own->Generation());
  const auto key = std::make_pair(Index(format), members.front().first);
  {
    std::lock_guard lock(mutex_);
    const auto found = runs_.find(key);
    if (found != runs_.end() && found->second.members == members) return found->second.piece;
  }
  thread_local std::string joined;
  joined.clear();
  for (size_t i = begin; i < end; ++i) joined += *texts[i];
  auto piece = DeflatePiece(joined);
  if (!piece) return nullptr;
  auto shared = std::make_shared<const GzipPiece>(std::move(*piece));
  std::lock_guard lock(mutex_);
  runs_[key] = KeptRun{std::move(members), shared};
  return shared;
}

bool PageCache::WriteGzip(const std::vector<ScrapedFamily>& families, ExpositionFormat format,
                          const std::vector<Text>& texts, const std::vector<bool>& hits, std::string& out) {
  const size_t start = out.size();
  GzipMember member(out);
  // What is not kept is gathered here and compressed when a kept run or the
  // end comes.
  thread_local std::string live;
  live.clear();
  const auto flush_live = [&] {
    if (live.empty()) return true;
    const bool done = member.Deflate(live).has_value();
    live.clear();
    return done;
  };
  for (size_t i = 0; i < families.size();) {
    if (!hits[i]) {
      if (families[i].own) {
        live += *texts[i];
      } else {
        AppendFamily(live, families[i].collected, format);
      }
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < families.size() && hits[end]) ++end;
    const auto piece = RunPiece(format, families, texts, i, end);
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
  std::vector<bool> hits;
  const std::vector<Text> texts = OwnTexts(families, format, hits);
  if (gzip) return WriteGzip(families, format, texts, hits, out);
  if (format == ExpositionFormat::Text) {
    size_t size = out.size();
    for (size_t i = 0; i < families.size(); ++i) {
      size += texts[i] ? texts[i]->size() : TextSizeHint(families[i].collected);
    }
    out.reserve(size);
  }
  for (size_t i = 0; i < families.size(); ++i) {
    if (texts[i]) {
      out += *texts[i];
    } else {
      AppendFamily(out, families[i].collected, format);
    }
  }
  return true;
}

}  // namespace tz61
