/*
 * Compares the registry commit reported by the explorer with the one reported by the master and
 * publishes the outcome as a gauge with an "update" and an "invalid" series. Register must succeed
 * before the first Collect, since it supplies the gauge and label sets Collect writes to. Collect
 * fetches the explorer first and asks the master only if that worked. Between calls, lastUpdate_,
 * since_ and mismatch_ decide whether to fetch again and how long a mismatch has lasted.
 */
#include "dns/commit.hpp"

#include <limits>
#include <utility>

namespace tz61::dns {

std::chrono::nanoseconds DurationSince(std::optional<MonoTime> earlier, MonoTime now) {
  // An unset point stands for a moment so long ago that the distance does
  // not fit: the largest count.
  if (!earlier) return std::chrono::nanoseconds(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - *earlier);
}

double ToSeconds(std::chrono::nanoseconds d) {
  constexpr int64_t kPerSecond = 1'000'000'000;
  const int64_t n = d.count();
  // Whole seconds and remainder are converted apart, so a large count keeps its fraction better:
  // 1'500'000'000 ns gives 1 + 0.5 = 1.5.
  return static_cast<double>(n / kPerSecond) + static_cast<double>(n % kPerSecond) / 1e9;
}

double ToHours(std::chrono::nanoseconds d) {
  constexpr int64_t kPerHour = 3'600'000'000'000;
  const int64_t n = d.count();
  return static_cast<double>(n / kPerHour) + static_cast<double>(n % kPerHour) / 3.6e12;
}

DNSCommitMetrics::DNSCommitMetrics(Logger& log, const Clock& clock, CommitEndpoints endpoints)
    : DNSCommitMetrics(log, clock, std::make_unique<HttpCommitFetcher>(endpoints)) {}

DNSCommitMetrics::DNSCommitMetrics(Logger& log, const Clock& clock, std::unique_ptr<CommitFetcher> fetcher)
    : log_(log), clock_(clock), fetcher_(std::move(fetcher)) {}

Result<void> DNSCommitMetrics::Register(MetricsRegistry& registry) {
  auto vec = GaugeVec::Register(registry, std::string(kCommitMetricName), std::string(kCommitMetricHelp), {"metric"});
  if (!vec) return tl::unexpected(vec.error());
  match_ = std::move(*vec);
  labelInvalid_ = LabelSet{{"metric", "invalid"}};
  labelUpdate_ = LabelSet{{"metric", "update"}};
  return {};
}

void DNSCommitMetrics::Collect() {
  // One reading for the whole call, taken before any fetch.
  const MonoTime now = clock_.Mono();

  const auto age = DurationSince(lastUpdate_, now);
  // Without a previous update the age is the largest count, about 2.56 million hours. A standing
  // mismatch or failure skips this shortcut, so every call then fetches anew. On the shortcut
  // "invalid" keeps the 0 of the last match.
  if (ToHours(age) < ToHours(kCommitRecheck) && !mismatch_) {
    match_.With(labelUpdate_).Set(ToSeconds(age));
    return;
  }

  const auto explorer = FetchExplorerCommit();
  if (!explorer) {
    match_.With(labelUpdate_).Set(kExplorerFailed);
    match_.With(labelInvalid_).Set(-1);
    // Forces a retry on the next call instead of waiting out the recheck interval; lastUpdate_ and
    // since_ stay as they were.
    mismatch_ = true;
    return;
  }
  const auto master = FetchMasterCommit();
  if (!master) {
    match_.With(labelUpdate_).Set(kMasterFailed);
    match_.With(labelInvalid_).Set(-1);
    mismatch_ = true;
    return;
  }

  // Reached only when both fetches succeeded, whether or not the commits agree.
  lastUpdate_ = now;
  match_.With(labelUpdate_).Set(0);

  if (*explorer == *master) {
    match_.With(labelInvalid_).Set(0);
    mismatch_ = false;
    return;
  }
  // A mismatch right after a failure keeps counting from the earlier since.
  if (!mismatch_) {
    since_ = now;
    mismatch_ = true;
  }
  // A mismatch first seen at 100 s reports 0 then, and 60 if it still stands at 160 s.
  const double seconds = ToSeconds(DurationSince(since_, now));
  log_.Warn("DNS Commit Mismatch", {{"master", *master}, {"explorer", *explorer}, {"since", seconds}});
  match_.With(labelInvalid_).Set(seconds);
}

Result<std::string> DNSCommitMetrics::FetchExplorerCommit() {
  auto body = fetcher_->GetExplorer();
  if (!body) {
    // The stage only selects the log text. Collect drops the returned error, so the reason is
    // recorded here.
    const bool read = body.error().stage == FetchStage::Read;
    log_.Warn(read ? "Unable read explorer response" : "Unable to query registry explorer",
              {{"error", body.error().message}});
    return Fail(body.error().message);
  }
  auto decoded = DecodeExplorerCommit(*body);
  if (!decoded) {
    log_.Warn("Unable to parse explorer JSON", {{"error", decoded.error()}});
    return tl::unexpected(decoded.error());
  }
  // Both fetchers lower-case their commit, so Collect's comparison ignores case.
  return LowerCase(decoded->Commit);
}

Result<std::string> DNSCommitMetrics::FetchMasterCommit() {
  auto body = fetcher_->GetMaster();
  if (!body) {
    const bool read = body.error().stage == FetchStage::Read;
    log_.Warn(read ? "Unable read master response" : "Unable to query registry master",
              {{"error", body.error().message}});
    return Fail(body.error().message);
  }
  auto list = DecodeMasterCommits(*body);
  if (!list) {
    log_.Warn("Unable to parse master JSON", {{"error", list.error()}});
    return tl::unexpected(list.error());
  }
  for (const auto& element : *list) {
    // The first entry with this URI suffix wins, and later ones are ignored. An empty list falls
    // through to the not-found error.
    if (element.URI.ends_with(kRegistryRepository)) return LowerCase(element.Commit);
  }
  constexpr std::string_view kNotFound = "Unable to find registry commit from master";
  log_.Warn(kNotFound, {{"MasterCommit", FormatMasterCommits(*list)}});
  return Fail(std::string(kNotFound));
}

}  // namespace tz61::dns
