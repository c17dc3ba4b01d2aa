// The DNS source and the endpoint in one process on a table of synthetic
// rows, for bench/scale.py: the service itself (RunService: the collection
// loop, the standard collectors, the metrics handler and the HTTP server,
// the process tuned as main tunes it) with one source, DNSMetrics with the
// service's own probe, over ROWS rows as bench_dns_round makes them (row i
// at responder i % count, the first two masters), the responders being the
// loopback addresses in PEERS (one a line, as tz61-dns-peer prints them
// bound). The built-in table is not used.
//
//   bench_scale PEERS ROWS ROUNDS [service options...]
//
// The first tick runs ROUNDS + 1 rounds back to back (the first makes every
// series), as the round floor runs its rounds; later ticks run one only after
// a SIGUSR1, one per signal. Each round prints
// one JSON line on standard output: {"round": n from 0, "ms": the wall time
// of Collect, "cpu_ms": the collecting thread's CPU time in it, "failed":
// the probe warnings it logged, "tid": the collecting thread}; the first also
// has "fds_at_peak", the open descriptors once every probe of the round had
// been started. The log goes to standard error. Stops at SIGINT, as the
// service does. Run it only inside a network namespace of its own.

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dns/dns.hpp"
#include "service/run.hpp"

namespace {

using tz61::dns::DNSMetrics;
using tz61::dns::DNSServer;

// Rounds asked for by SIGUSR1 and not yet run.
std::atomic<int> g_requested{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnRoundRequest(int) { g_requested.fetch_add(1, std::memory_order_relaxed); }

// Probe warnings written so far (the two texts of dns/probe).
std::atomic<int> g_warnings{0};

tz61::Logger& BenchLogger() {
  static tz61::Logger logger(
      tz61::LogSink{[](std::string_view line) {
                      if (line.find("Failed to query DNS server") != std::string_view::npos ||
                          line.find("DNS response was not an SOA") != std::string_view::npos) {
                        g_warnings.fetch_add(1, std::memory_order_relaxed);
                      }
                      std::fwrite(line.data(), 1, line.size(), stderr);
                    },
                    [] { return false; }, [](int status) { std::exit(status); }, [] { return false; }},
      tz61::RealClock());
  return logger;
}

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

long OpenDescriptors() {
  const std::filesystem::directory_iterator entries("/proc/self/fd");
  return std::distance(begin(entries), end(entries));
}

// The synthetic table; its rows outlive the source.
std::vector<DNSServer>& Rows() {
  static std::vector<DNSServer> rows;
  return rows;
}

// Runs the source's rounds as the header says and prints each one's figures.
class MeasuredRounds final : public tz61::Metric {
 public:
  MeasuredRounds(std::unique_ptr<DNSMetrics> source, int measured, const long& fds_at_peak)
      : source_(std::move(source)), measured_(measured), fds_at_peak_(fds_at_peak) {}

  tz61::Result<void> Register(tz61::MetricsRegistry& registry) override { return source_->Register(registry); }

  void Collect() override {
    if (round_ == 0) {
      while (round_ <= measured_) Round();
      return;
    }
    int wanted = g_requested.load(std::memory_order_relaxed);
    if (wanted > 0 && g_requested.compare_exchange_strong(wanted, wanted - 1)) Round();
  }

 private:
  void Round() {
    const int warnings = g_warnings.load(std::memory_order_relaxed);
    const double cpu = ThreadCpuMs();
    const auto start = std::chrono::steady_clock::now();
    source_->Collect();
    const auto took = std::chrono::steady_clock::now() - start;
    const double cpu_ms = ThreadCpuMs() - cpu;
    std::string line = "{\"round\": " + std::to_string(round_) +
                       ", \"ms\": " + std::to_string(std::chrono::duration<double, std::milli>(took).count()) +
                       ", \"cpu_ms\": " + std::to_string(cpu_ms) +
                       ", \"failed\": " + std::to_string(g_warnings.load(std::memory_order_relaxed) - warnings) +
                       ", \"tid\": " + std::to_string(::syscall(SYS_gettid));
    if (round_ == 0) line += ", \"fds_at_peak\": " + std::to_string(fds_at_peak_);
    std::cout << line << "}" << std::endl;
    ++round_;
  }

  std::unique_ptr<DNSMetrics> source_;
  const int measured_;
  const long& fds_at_peak_;
  int round_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: bench_scale PEERS ROWS ROUNDS [service options...]\n";
    return 2;
  }
  tz61::TuneProcess();
  std::vector<std::string> peers;
  {
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) peers.push_back(line);
    }
  }
  const long rows = std::strtol(argv[2], nullptr, 10);
  const int measured = std::atoi(argv[3]);
  if (peers.empty() || rows <= 0 || measured < 0) {
    std::cerr << "bench_scale: no responders in " << argv[1] << ", or no rows\n";
    return 2;
  }
  for (long i = 0; i < rows; ++i) {
    Rows().push_back(DNSServer{i < 2 ? "master" : "node", "bench", "n" + std::to_string(i), 4,
                               peers[static_cast<size_t>(i) % peers.size()]});
  }
  std::vector<DNSServer*> table;
  for (DNSServer& row : Rows()) table.push_back(&row);

  struct sigaction request {};
  request.sa_handler = OnRoundRequest;
  sigemptyset(&request.sa_mask);
  request.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &request, nullptr);

  static long fds_at_peak = 0;
  tz61::ServiceEnvironment env;
  env.logger = &BenchLogger();
  env.registry = &tz61::DefaultRegistry();
  env.clock = &tz61::RealClock();
  env.make_metrics = [table, rows, measured](tz61::Logger& log, const tz61::Clock& clock, tz61::EventLoop& events) {
    // The service's probe; the descriptors are counted once, when the first
    // round has started its last probe (none has ended before that).
    tz61::dns::ProbeFunction probe = [&events, &log, rows, started = 0L](const DNSServer& row,
                                                                         tz61::dns::ProbeDone done) mutable {
      tz61::dns::AsyncQuery(events.context(), row, log, tz61::dns::ProbeSettings{}, std::move(done));
      if (++started == rows) fds_at_peak = OpenDescriptors();
    };
    std::vector<std::unique_ptr<tz61::Metric>> sources;
    sources.push_back(std::make_unique<MeasuredRounds>(
        std::make_unique<DNSMetrics>(log, clock, events, table, std::move(probe)), measured, fds_at_peak));
    return sources;
  };
  // The service's own options follow the bench's three arguments.
  std::vector<char*> service_argv = {argv[0]};
  for (int i = 4; i < argc; ++i) service_argv.push_back(argv[i]);
  return tz61::RunService(static_cast<int>(service_argv.size()), service_argv.data(), env);
}
