#include "service/run.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <variant>

#include "service/http/metrics_handler.hpp"
#include "service/http/router.hpp"
#include "service/http/server.hpp"
#include "service/loop.hpp"
#include "service/metrics/collectors.hpp"
#include "service/options.hpp"
#include "service/util/duration.hpp"
#include "service/util/sync.hpp"

namespace tz61 {
namespace {

// How long the server may keep finishing scrapes in progress at the orderly
// stop, counted from the interrupt. Whatever the wait for the collection loop
// took, a scrape under way gets at least kMinimumGrace.
constexpr Duration kShutdownGrace = std::chrono::seconds(5);
constexpr Duration kMinimumGrace = std::chrono::seconds(1);

// The one route of the endpoint.
constexpr std::string_view kMetricsPath = "/metrics";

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

}  // namespace

void TuneProcess() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TOP_PAD, 0);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024);
}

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

namespace {

// The command line: the options, or the exit status of an option error or a
// help request, whose texts are written here.
std::variant<Options, int> ReadCommandLine(int argc, char** argv) {
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "tz61-stats";
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  ParsedOptions parsed = ParseOptions(args);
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
  return std::move(parsed.options);
}

// Everything a scrape can show: each source's gauge vectors in list order,
// the standard collectors, and the metrics handler on its route. A refusal
// is a programming error.
Result<Router> RegisterAll(const std::vector<std::unique_ptr<Metric>>& metrics, MetricsRegistry& registry,
                           std::shared_ptr<const CollectionRecord> collection) {
  for (const auto& metric : metrics) {
    if (auto registered = metric->Register(registry); !registered) return Forward(registered);
  }
  AddStandardCollectors(registry, std::move(collection));
  auto handler = MetricsHandler::Make(registry);
  if (!handler) return Forward(handler);
  Router router;
  router.Handle(std::string(kMetricsPath), *handler);
  return router;
}

// The two tasks of a running service and what the orderly stop needs of them.
struct RunningTasks {
  std::shared_ptr<CollectionRecord> collection_record;
  StopSignal stop_collection;
  EventLoop* events = nullptr;  // the sources' loop, run by the collection task
  WaitGroup notify_complete;
  std::thread collection;
  std::unique_ptr<HttpServer> server;
  std::thread serving;
};

// Starts the collection loop, then the server on the bind address.
void StartTasks(RunningTasks& tasks, const Options& options, Duration interval,
                const std::vector<std::unique_ptr<Metric>>& metrics, const Clock& clock, Logger& log, Router router) {
  tasks.notify_complete.Add(1);
  tasks.collection = StartWithInterruptBlocked([&tasks, interval, &metrics, &clock, &log] {
    collectMetrics(tasks.stop_collection, tasks.notify_complete, interval, metrics, clock, log, *tasks.events,
                   tasks.collection_record.get());
  });
  tasks.server = MakeHttpServer(options.BindAddress, std::move(router));
  log.Info("Starting server", {{"BindAddress", options.BindAddress}});
  tasks.serving = StartWithInterruptBlocked([&tasks, &log, bind = options.BindAddress] {
    if (auto served = tasks.server->Serve(); !served) {
      log.Fatal("Unable to start server", {{"error", served.error()}, {"BindAddress", bind}});
    }
  });
}

// The stop after an interrupt: the loop finishes its round and returns, then
// the server is shut down.
void StopInOrder(RunningTasks& tasks, const Clock& clock, Logger& log) {
  log.Info("Server shutting down");
  const MonoTime deadline = clock.Mono() + kShutdownGrace;
  tasks.stop_collection.Give();
  tasks.events->Wake();
  tasks.notify_complete.Wait();
  tasks.server->Shutdown(std::max<Duration>(deadline - clock.Mono(), kMinimumGrace));
  tasks.serving.join();
  tasks.collection.join();
  log.Info("Shutdown complete, all done");
}

}  // namespace

int RunService(int argc, char** argv, const ServiceEnvironment& env) {
  Logger& log = *env.logger;
  const Clock& clock = *env.clock;

  log.SetLevel(Level::Info);
  log.Info("TZ61 Stats Server Starting");

  const auto command_line = ReadCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&command_line)) return *status;
  const Options& options = std::get<Options>(command_line);

  setLogLevel(log, options.LogLevel);

  const auto interval = ParseRefreshInterval(options.Refresh);
  if (!interval) {
    log.Fatal("Unable to parse refresh interval", {{"error", interval.error()}, {"interval", options.Refresh}});
    return 1;
  }

  // Made before the sources, whose sockets and timers live on it, and gone
  // after them.
  EventLoop events(clock);
  const std::vector<std::unique_ptr<Metric>> metrics =
      env.make_metrics ? env.make_metrics(log, clock, events) : std::vector<std::unique_ptr<Metric>>{};
  RunningTasks tasks;
  tasks.events = &events;
  tasks.collection_record = std::make_shared<CollectionRecord>();
  tasks.collection_record->SetInterval(*interval);
  auto router = RegisterAll(metrics, *env.registry, tasks.collection_record);
  if (!router) {
    WriteLine(stderr, router.error().message);
    return 2;
  }

  StartTasks(tasks, options, *interval, metrics, clock, log, std::move(*router));
  WaitForInterrupt();
  StopInOrder(tasks, clock, log);
  return 0;
}

}  // namespace tz61
