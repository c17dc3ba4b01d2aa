#include "service/run.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "service/duration.hpp"
#include "service/endpoint.hpp"
#include "service/loop.hpp"
#include "service/options.hpp"
#include "service/standard_collectors.hpp"
#include "service/sync.hpp"

namespace tz61 {
namespace {

// How long the server may keep finishing scrapes in progress at the orderly
// stop, counted from the interrupt. Whatever the wait for the collection loop
// took, a scrape under way gets at least kMinimumGrace.
constexpr Duration kShutdownGrace = std::chrono::seconds(5);
constexpr Duration kMinimumGrace = std::chrono::seconds(1);

void WriteLine(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// Starts a thread with the interrupt signal blocked, so that it can never take
// an interrupt meant for the main task's wait; threads it starts inherit that.
template <class F>
std::thread StartWithInterruptBlocked(F&& body) {
  sigset_t interrupt, previous;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
  std::thread thread(std::forward<F>(body));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return thread;
}

// Blocks the interrupt on the main task from now on and waits for one. Until
// this call the interrupt keeps its default effect; once the first one has
// arrived, later ones stay pending and so change nothing.
void WaitForInterrupt() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  int received = 0;
  while (sigwait(&interrupt, &received) != 0 || received != SIGINT) {
  }
}

// Settings of the process that a long-running exporter wants whatever its
// options say:
// - Open files up to the hard limit: every scrape connection and every probe
//   holds a descriptor, and idle kept-alive connections (closed only after
//   60 s) must not leave the probes without sockets at the usual soft limit
//   of 1024.
// - A fixed threshold above which allocations get pages of their own: a large
//   registry answer (up to the 16 MiB body limit) then goes back to the
//   system when it is freed, instead of raising glibc's sliding threshold and
//   staying in the heap for good. Few allocator arenas for the same reason:
//   the probe threads allocate little, and each arena keeps what it once held.
void TuneProcess() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace

ServiceEnvironment ServiceEnvironment::Default(MetricFactory make_metrics) {
  ServiceEnvironment env;
  env.make_metrics = std::move(make_metrics);
  env.logger = &DefaultLogger();
  env.registry = &DefaultRegistry();
  env.clock = &RealClock();
  return env;
}

void setLogLevel(Logger& log, std::string_view levelStr) {
  const auto level = ParseLevel(levelStr);
  if (level) {
    log.SetLevel(*level);
    return;
  }
  log.SetLevel(Level::Info);
  log.Error("Failed to set requested log level", {{"loglevel", levelStr}, {"error", level.error()}});
}

Result<Duration> ParseRefreshInterval(std::string_view text) {
  auto interval = ParseDuration(text);
  if (!interval) return interval;
  if (*interval <= Duration::zero()) {
    return Fail("refresh interval must be positive, got \"" + std::string(text) + "\"");
  }
  return interval;
}

int RunService(int argc, char** argv, const ServiceEnvironment& env) {
  Logger& log = *env.logger;
  MetricsRegistry& registry = *env.registry;
  const Clock& clock = *env.clock;

  TuneProcess();
  log.SetLevel(Level::Info);
  log.Info("TZ61 Stats Server Starting");

  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "tz61-stats";
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  const ParsedOptions parsed = ParseOptions(args);
  switch (parsed.outcome) {
    case ParsedOptions::Outcome::Error:
      WriteLine(stderr, parsed.message);
      std::fputs(UsageText(program).c_str(), stderr);
      WriteLine(stdout, parsed.message);
      return 2;
    case ParsedOptions::Outcome::Help:
      std::fputs(UsageText(program).c_str(), stderr);
      WriteLine(stdout, kHelpRequested);
      return 2;
    case ParsedOptions::Outcome::Run:
      break;
  }
  const Options& options = parsed.options;

  setLogLevel(log, options.LogLevel);

  const auto interval = ParseRefreshInterval(options.Refresh);
  if (!interval) {
    log.Fatal("Unable to parse refresh interval", {{"error", interval.error()}, {"interval", options.Refresh}});
    return 1;
  }

  const std::vector<std::unique_ptr<Metric>> metrics = env.make_metrics ? env.make_metrics()
                                                                        : std::vector<std::unique_ptr<Metric>>{};
  for (const auto& metric : metrics) {
    if (auto registered = metric->Register(registry); !registered) {
      WriteLine(stderr, registered.error().message);
      return 2;
    }
  }
  AddStandardCollectors(registry);

  StopSignal stop_collection;
  WaitGroup notify_complete;
  notify_complete.Add(1);
  std::thread collection = StartWithInterruptBlocked(
      [&] { collectMetrics(stop_collection, notify_complete, *interval, metrics, clock, log); });

  auto server = MakeMetricsServer(options.BindAddress, registry);
  if (!server) {
    log.Fatal("Unable to start server", {{"error", server.error()}, {"BindAddress", options.BindAddress}});
    return 1;
  }
  log.Info("Starting server", {{"BindAddress", options.BindAddress}});
  std::thread serving = StartWithInterruptBlocked([&] {
    if (auto served = (*server)->Serve(); !served) {
      log.Fatal("Unable to start server", {{"error", served.error()}, {"BindAddress", options.BindAddress}});
    }
  });

  WaitForInterrupt();

  log.Info("Server shutting down");
  const MonoTime deadline = clock.Mono() + kShutdownGrace;
  stop_collection.Give();
  notify_complete.Wait();
  (*server)->Shutdown(std::max<Duration>(deadline - clock.Mono(), kMinimumGrace));
  serving.join();
  collection.join();
  log.Info("Shutdown complete, all done");
  return 0;
}

}  // namespace tz61
