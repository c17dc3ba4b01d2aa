/*
 * Decides at each Collect whether to fetch two commit strings, compares them and turns the outcome
 * into gauge values. Both fetches go through CommitFetcher for the raw body and FetchAnswer for
 * logging and decoding, then come back lower-cased as a Result whose failure Collect maps to a
 * negative gauge value. The state carried between calls is lastUpdate_, mismatch_ and since_, with
 * mismatch_ forcing the next Collect to fetch. Register has to succeed before Collect, as it
 * supplies the gauge and both label sets.
 */
#include "dns/registry/commit.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "dns/registry/commit_json.hpp"

namespace tz61::dns {
namespace {

// The warnings of one source's fetch, by the step that failed.
struct FetchWarnings {
  std::string_view query;
  std::string_view read;
  std::string_view parse;
};

constexpr FetchWarnings kExplorerWarnings = {"Unable to query registry explorer", "Unable read explorer response",
                                             "Unable to parse explorer JSON"};
constexpr FetchWarnings kMasterWarnings = {"Unable to query registry master", "Unable read master response",
                                           "Unable to parse master JSON"};

// The opening both fetch operations share: the answer's body, decoded. A
// failed request, read or decoding is logged with the source's warning and
// comes back as the error of that step.
template <class Decoded>
Result<Decoded> FetchAnswer(Logger& log, Result<std::string> body, const FetchWarnings& warnings,
                            Result<Decoded> (*decode)(std::string_view)) {
  // The request has already run by now, since the caller passes its result as an argument. Decoded
  // is deduced from the decode function.
  if (!body) {
    log.Warn(body.error().kind == ErrorKind::kUnreadBody ? warnings.read : warnings.query,
             {{"error", body.error().message}});
    // Only the message travels on; the error kind has served its purpose in choosing the warning.
    return Fail(body.error().message);
  }
  auto decoded = decode(*body);
  if (!decoded) log.Warn(warnings.parse, {{"error", decoded.error()}});
  return decoded;
}

}  // namespace

std::chrono::nanoseconds DurationSince(std::optional<MonoTime> earlier, MonoTime now) {
  // An unset point stands for a moment so long ago that the distance does
  // not fit: the largest count.
  if (!earlier) return std::chrono::nanoseconds(std::numeric_limits<std::chrono::nanoseconds::rep>::max());
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - *earlier);
}

// Splitting before converting keeps the whole seconds exact, where a large nanosecond count could
// exceed the 53 bits of a double. For example, 1'500'000'000 ns gives 1 + 0.5 = 1.5.
double ToSeconds(std::chrono::nanoseconds d) {
  constexpr int64_t kPerSecond = 1'000'000'000;
  const int64_t n = d.count();
  return static_cast<double>(n / kPerSecond) + static_cast<double>(n % kPerSecond) / 1e9;
}

double ToHours(std::chrono::nanoseconds d) {
  constexpr int64_t kPerHour = 3'600'000'000'000;
  const int64_t n = d.count();
  return static_cast<double>(n / kPerHour) + static_cast<double>(n % kPerHour) / 3.6e12;
}

HttpCommitFetcher::HttpCommitFetcher(EventLoop& loop, const CommitEndpoints& endpoints)
    : explorer_url_(endpoints.explorer_url), master_url_(endpoints.master_url), http_(loop, endpoints.http) {}

Result<std::string> HttpCommitFetcher::GetExplorer() { return http_.Get(explorer_url_); }
Result<std::string> HttpCommitFetcher::GetMaster() { return http_.Get(master_url_); }

DNSCommitMetrics::DNSCommitMetrics(Logger& log, const Clock& clock, EventLoop& loop, CommitEndpoints endpoints)
    : DNSCommitMetrics(log, clock, std::make_unique<HttpCommitFetcher>(loop, endpoints)) {}

DNSCommitMetrics::DNSCommitMetrics(Logger& log, const Clock& clock, std::unique_ptr<CommitFetcher> fetcher)
    : log_(log), clock_(clock), fetcher_(std::move(fetcher)) {}

Result<void> DNSCommitMetrics::Register(MetricsRegistry& registry) {
  // On failure the error returns before match_ or either label set is assigned.
  auto vec = GaugeVec::Register(registry, std::string(kCommitMetricName), std::string(kCommitMetricHelp), {"metric"});
  if (!vec) return Forward(vec);
  match_ = std::move(*vec);
  labelInvalid_ = LabelSet{{"metric", "invalid"}};
  labelUpdate_ = LabelSet{{"metric", "update"}};
  return {};
}

void DNSCommitMetrics::Collect() {
  // One reading for the whole call, taken before any fetch.
  const MonoTime now = clock_.Mono();

  const auto age = DurationSince(lastUpdate_, now);
  // Before the first complete fetch the age is the largest duration, roughly 2.56 million hours,
  // so the first Collect fetches. An age of exactly one hour gives 1.0, which is not below the
  // limit, and fetches too.
  if (ToHours(age) < ToHours(kCommitRecheck) && !mismatch_) {
    match_.With(labelUpdate_).Set(ToSeconds(age));
    return;
  }

  const auto explorer = FetchExplorerCommit();
  if (!explorer) {
    match_.With(labelUpdate_).Set(kExplorerFailed);
    match_.With(labelInvalid_).Set(-1);
    // lastUpdate_ stays as it was, so this flag is what makes the next Collect fetch again even
    // within the hour.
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

  // Set even when the commits turn out to differ: it records a complete fetch, not a match. As now
  // predates the requests, their duration counts towards the next age.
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
  const double seconds = ToSeconds(DurationSince(since_, now));
  log_.Warn("DNS Commit Mismatch", {{"master", *master}, {"explorer", *explorer}, {"since", seconds}});
  match_.With(labelInvalid_).Set(seconds);
}

Result<std::string> DNSCommitMetrics::FetchExplorerCommit() {
  const auto answer = FetchAnswer(log_, fetcher_->GetExplorer(), kExplorerWarnings, &DecodeExplorerCommit);
  if (!answer) return Forward(answer);
  // Lower-casing both sides lets Collect compare with plain equality, so "AB12" and "ab12" match.
  return LowerCase(answer->Commit);
}

Result<std::string> DNSCommitMetrics::FetchMasterCommit() {
  const auto list = FetchAnswer(log_, fetcher_->GetMaster(), kMasterWarnings, &DecodeMasterCommits);
  if (!list) return Forward(list);
  for (const auto& element : *list) {
    if (element.URI.ends_with(kRegistryRepository)) return LowerCase(element.Commit);
  }
  constexpr std::string_view kNotFound = "Unable to find registry commit from master";
  // Decoding succeeded here, so FetchAnswer logged nothing and this case needs its own warning.
  log_.Warn(kNotFound, {{"MasterCommit", FormatMasterCommits(*list)}});
  return Fail(std::string(kNotFound));
}

}  // namespace tz61::dns
