#pragma once
// The commit-match gauge: compares the registry commit that the explorer
// reports with the one the master reports, at most once an hour while they
// agree and at every tick while they differ or a fetch fails, and publishes
// tz61_dns_commit{metric="update"} and tz61_dns_commit{metric="invalid"}.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/http_fetcher.hpp"
#include "service/log/log.hpp"
#include "service/metric.hpp"
#include "service/metrics/registry.hpp"
#include "service/util/clock.hpp"
#include "service/util/result.hpp"

namespace tz61::dns {

inline constexpr std::string_view kCommitMetricName = "tz61_dns_commit";
inline constexpr std::string_view kCommitMetricHelp = "Time since commits last matched (or -1 for error)";
// While the commits agree they are fetched again only after this long.
inline constexpr std::chrono::hours kCommitRecheck{1};
// Update gauge values of a failed fetch; the invalid gauge then shows -1.
inline constexpr double kExplorerFailed = -1;
inline constexpr double kMasterFailed = -2;

// The repository whose commit counts: the first element of the master's
// answer whose URI ends with these bytes (case included).
inline constexpr std::string_view kRegistryRepository = "registry.git";

// The duration from `earlier` to `now`; the largest duration when `earlier`
// is unset.
std::chrono::nanoseconds DurationSince(std::optional<MonoTime> earlier, MonoTime now);
// Seconds and hours as a double, whole units and remainder converted apart.
double ToSeconds(std::chrono::nanoseconds d);
double ToHours(std::chrono::nanoseconds d);

// Where the two answers come from and the limits of one request. Tests point
// the URLs at a loopback peer and shorten the time-outs.
struct CommitEndpoints {
  std::string explorer_url = "http://explorer.registry.tz61:8042/api/registry/.meta";
  std::string master_url = "http://[fd61:7a36:a::1]:8080/api/git-db-state";
  HttpSettings http;
};

// The two raw answers that the commit gauge needs; tests script them.
class CommitFetcher {
 public:
  virtual ~CommitFetcher() = default;
  virtual Result<std::string> GetExplorer() = 0;
  virtual Result<std::string> GetMaster() = 0;
};

// The fetcher the service uses: one HTTP client for both endpoints, on the
// collection task's event loop.
class HttpCommitFetcher final : public CommitFetcher {
 public:
  HttpCommitFetcher(EventLoop& loop, const CommitEndpoints& endpoints);
  Result<std::string> GetExplorer() override;
  Result<std::string> GetMaster() override;

 private:
  std::string explorer_url_;
  std::string master_url_;
  HttpFetcher http_;
};

// The second metric source. Register and Collect follow the Metric contract:
// Collect runs only on the collection task, so the fields need no lock.
class DNSCommitMetrics final : public Metric {
 public:
  // Fetches over HTTP from `endpoints`, on `loop` (which must outlive it).
  DNSCommitMetrics(Logger& log, const Clock& clock, EventLoop& loop, CommitEndpoints endpoints = {});
  // Fetches the raw answers through `fetcher` (tests script it).
  DNSCommitMetrics(Logger& log, const Clock& clock, std::unique_ptr<CommitFetcher> fetcher);

  // Registers tz61_dns_commit with the label "metric"; no gauge exists until
  // the first Collect.
  Result<void> Register(MetricsRegistry& registry) override;
  // Reads the clock once. Fetches both commits (the master only after the
  // explorer answered) when a full hour has passed since the last Collect
  // that fetched both, or while a mismatch or a failed fetch stands;
  // otherwise only sets the update gauge to the seconds since then. Sets the
  // update gauge before the invalid one; logs a mismatch as a warning.
  void Collect() override;

  // The explorer's commit, lower-cased (possibly empty). A failure has
  // already been logged as a warning when it comes back.
  Result<std::string> FetchExplorerCommit();
  // The commit of the master's first repository whose URI ends with
  // kRegistryRepository, lower-cased; logged and failed when there is none.
  Result<std::string> FetchMasterCommit();

  // Read-only views of the state, for tests.
  bool Mismatch() const { return mismatch_; }
  std::optional<MonoTime> LastUpdate() const { return lastUpdate_; }
  std::optional<MonoTime> Since() const { return since_; }

 private:
  Logger& log_;
  const Clock& clock_;
  std::unique_ptr<CommitFetcher> fetcher_;

  GaugeVec match_;                      // tz61_dns_commit
  std::optional<MonoTime> lastUpdate_;  // start of the last Collect that fetched both commits
  bool mismatch_ = false;               // set by a failure or a mismatch: fetch at every Collect
  std::optional<MonoTime> since_;       // start of the Collect that first saw them differ
  LabelSet labelInvalid_;               // metric="invalid"
  LabelSet labelUpdate_;                // metric="update"
};

}  // namespace tz61::dns
