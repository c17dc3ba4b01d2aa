// One DNS collection (DNSMetrics::Collect with the real SOA probe, every
// probe of a round an asynchronous exchange on the collecting thread's event
// loop) against loopback responders:
//   Round64/D       64 rows, one responder each; one of them answers D ms late,
//                   the rest at once. overhead = round time - D.
//   Rtt64           64 rows, every responder answers 50 ms late, all at once;
//                   rtt_err = |rtt gauge - 50| over every probe.
//   Synthetic/N/D   N rows (a table made for the benchmark) over 200 loopback
//                   responders, each answering D ms late: round time, CPU of
//                   the round, threads, and memory: peak_rss of the source
//                   (its series included) during a round above the level
//                   before the source was made, round_rss above the level
//                   after the first round (what a round itself holds).
//   Table64         only with TZ61_BENCH_TABLE=1: the built-in table itself,
//                   for a network namespace where NSD answers on all its
//                   addresses (bench/footprint.py); round time and CPU.
// Run inside a network namespace of its own (see bench/README.md).

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "dns/dns.hpp"
#include "service/log/log.hpp"
#include "service/util/event_loop.hpp"
#include "support/dns_responder.hpp"

namespace {

using namespace std::chrono_literals;
using tz61::EventLoop;
using tz61::dns::DNSMetrics;
using tz61::dns::DNSResult;
using tz61::dns::DNSServer;
using tz61::dns::ProbeDone;
using tz61::testing::DnsResponder;
namespace behave = tz61::testing::behave;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// CPU time of the calling thread, which does all of a round's work.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Probe warnings go nowhere; only their number is kept.
std::atomic<int> g_log_lines{0};
tz61::Logger& QuietLogger() {
  static tz61::Logger logger(
      tz61::LogSink{[](std::string_view) { ++g_log_lines; }, [] { return false; }, [](int) {}, [] { return false; }},
      tz61::RealClock());
  return logger;
}

uint32_t RecentSerial() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
      60);
}

// A table of `rows` rows spread over `responders` loopback responders, whose
// behaviour is chosen per responder.
struct Lab {
  std::vector<std::unique_ptr<DnsResponder>> responders;
  std::vector<DNSServer> rows;
  std::vector<DNSServer*> table;

  template <class ChooseBehaviour>
  Lab(int row_count, int responder_count, ChooseBehaviour choose) {
    for (int i = 0; i < responder_count; ++i) {
      auto r = DnsResponder::Start(choose(i));
      if (!r) {
        std::fprintf(stderr, "responder: %s\n", r.error().message.c_str());
        std::abort();
      }
      responders.push_back(std::move(*r));
    }
    rows.reserve(static_cast<size_t>(row_count));
    for (int i = 0; i < row_count; ++i) {
      rows.push_back(DNSServer{i < 2 ? "master" : "node", "bench", "n" + std::to_string(i), 4,
                               responders[static_cast<size_t>(i % responder_count)]->address()});
    }
    for (DNSServer& r : rows) table.push_back(&r);
  }
};

// Wraps the real probe: keeps every result's rtt, the failures, and the
// largest number of probes in flight at once.
struct Recorder {
  explicit Recorder(EventLoop& events) : loop(events) {}
  EventLoop& loop;
  std::vector<double> rtts;
  int failures = 0;
  int in_flight = 0;
  int max_in_flight = 0;

  tz61::dns::ProbeFunction Probe() {
    return [this](const DNSServer& server, ProbeDone done) {
      max_in_flight = std::max(max_in_flight, ++in_flight);
      tz61::dns::AsyncQuery(loop.context(), server, QuietLogger(), {},
                            [this, done = std::move(done)](std::optional<DNSResult> r) {
                              --in_flight;
                              if (r) {
                                rtts.push_back(r->rtt);
                              } else {
                                ++failures;
                              }
                              done(std::move(r));
                            });
    };
  }
};

struct Status {
  long threads = 0, rss_kb = 0;
};

Status ReadStatus() {
  Status s;
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Threads:" && in >> value) {
      s.threads = value;
    } else if (key == "VmRSS:" && in >> value) {
      s.rss_kb = value;
    }
  }
  return s;
}

// Peak memory and threads of the process while a call runs, from
// /proc/self/status, sampled every 200 µs on a thread of the benchmark's.
class Sampler {
 public:
  Sampler() : thread_([this] { Run(); }) {}
  ~Sampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long peak_threads = 0, peak_rss_kb = 0;

 private:
  void Run() {
    while (!stop_) {
      const Status s = ReadStatus();
      peak_threads = std::max(peak_threads, s.threads);
      peak_rss_kb = std::max(peak_rss_kb, s.rss_kb);
      std::this_thread::sleep_for(200us);
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Round64(benchmark::State& state) {
  const auto delay = std::chrono::milliseconds(state.range(0));
  const uint32_t serial = RecentSerial();
  Lab lab(64, 64, [&](int i) { return i == 63 ? behave::Delayed(delay, behave::Soa(serial)) : behave::Soa(serial); });
  EventLoop loop;
  Recorder rec(loop);
  tz61::MetricsRegistry registry;
  DNSMetrics source(QuietLogger(), tz61::RealClock(), loop, lab.table, rec.Probe());
  if (!source.Register(registry)) std::abort();
  source.Collect();  // makes every series
  std::vector<double> overhead;
  for (auto _ : state) {
    const auto start = Clock::now();
    source.Collect();
    const auto took = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    overhead.push_back(Ms(took) - static_cast<double>(delay.count()));
  }
  state.counters["overhead_med_ms"] = Median(overhead);
  state.counters["overhead_p90_ms"] = Percentile(overhead, 0.9);
  state.counters["overhead_max_ms"] = Max(overhead);
  state.counters["failed"] = rec.failures;
}
BENCHMARK(Round64)->Arg(0)->Arg(10)->Arg(50)->Arg(200)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void Rtt64(benchmark::State& state) {
  const uint32_t serial = RecentSerial();
  Lab lab(64, 64, [&](int) { return behave::Delayed(50ms, behave::Soa(serial)); });
  EventLoop loop;
  Recorder rec(loop);
  tz61::MetricsRegistry registry;
  DNSMetrics source(QuietLogger(), tz61::RealClock(), loop, lab.table, rec.Probe());
  if (!source.Register(registry)) std::abort();
  source.Collect();
  rec.rtts.clear();
  for (auto _ : state) {
    const auto start = Clock::now();
    source.Collect();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::vector<double> err;
  for (double rtt : rec.rtts) err.push_back(std::abs(rtt - 50));
  state.counters["probes"] = static_cast<double>(err.size());
  state.counters["rtt_err_med_ms"] = Median(err);
  state.counters["rtt_err_p99_ms"] = Percentile(err, 0.99);
  state.counters["rtt_err_max_ms"] = Max(err);
  state.counters["failed"] = rec.failures;
}
BENCHMARK(Rtt64)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void Synthetic(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const auto delay = std::chrono::milliseconds(state.range(1));
  const uint32_t serial = RecentSerial();
  Lab lab(rows, 200, [&](int) { return behave::Delayed(delay, behave::Soa(serial)); });
  const Status bare = ReadStatus();
  auto loop = std::make_unique<EventLoop>();
  Recorder rec(*loop);
  tz61::MetricsRegistry registry;
  auto source = std::make_unique<DNSMetrics>(QuietLogger(), tz61::RealClock(), *loop, lab.table, rec.Probe());
  if (!source->Register(registry)) std::abort();
  // The first call makes every series; later calls measure the rounds alone.
  const auto first_start = Clock::now();
  source->Collect();
  const double first = Ms(Clock::now() - first_start) - static_cast<double>(delay.count());
  rec.failures = 0;
  rec.max_in_flight = 0;
  const Status made = ReadStatus();

  std::vector<double> rounds, cpu;
  long threads = 0, rss = 0, round_rss = 0;
  for (auto _ : state) {
    Sampler sampler;
    const double cpu0 = ThreadCpuMs();
    const auto start = Clock::now();
    source->Collect();
    const auto took = Clock::now() - start;
    cpu.push_back(ThreadCpuMs() - cpu0);
    sampler.Stop();
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    rounds.push_back(Ms(took) - static_cast<double>(delay.count()));
    threads = std::max(threads, sampler.peak_threads - 1);  // less the sampler's own
    rss = std::max(rss, sampler.peak_rss_kb - bare.rss_kb);
    round_rss = std::max(round_rss, sampler.peak_rss_kb - made.rss_kb);
  }
  const Status after = ReadStatus();
  state.counters["first_ms"] = first;
  state.counters["round_med_ms"] = Median(rounds);
  state.counters["round_max_ms"] = Max(rounds);
  state.counters["cpu_per_round_ms"] = Median(cpu);
  state.counters["threads_added"] = static_cast<double>(threads - bare.threads);
  state.counters["max_in_flight"] = rec.max_in_flight;
  state.counters["peak_rss_MiB"] = static_cast<double>(rss) / 1024;
  state.counters["idle_rss_MiB"] = static_cast<double>(after.rss_kb - bare.rss_kb) / 1024;
  state.counters["round_rss_MiB"] = static_cast<double>(round_rss) / 1024;
  state.counters["failed"] = rec.failures;
}
BENCHMARK(Synthetic)
    ->Args({64, 0})
    ->Args({1000, 0})
    ->Args({1000, 50})
    ->Args({10000, 0})
    ->Args({10000, 50})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The built-in table with the service's own probe: every row must answer, so
// only inside a namespace where NSD serves all the table's addresses.
void Table64(benchmark::State& state) {
  EventLoop loop;
  tz61::MetricsRegistry registry;
  DNSMetrics source(QuietLogger(), tz61::RealClock(), loop);
  if (!source.Register(registry)) std::abort();
  source.Collect();
  const int before = g_log_lines.load();
  std::vector<double> rounds, cpu;
  for (auto _ : state) {
    const double cpu0 = ThreadCpuMs();
    const auto start = Clock::now();
    source.Collect();
    const auto took = Clock::now() - start;
    cpu.push_back(ThreadCpuMs() - cpu0);
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    rounds.push_back(Ms(took));
  }
  state.counters["round_med_ms"] = Median(rounds);
  state.counters["round_p99_ms"] = Percentile(rounds, 0.99);
  state.counters["cpu_per_round_ms"] = Median(cpu);
  state.counters["failed"] = g_log_lines.load() - before;  // one warning per failed probe
}

}  // namespace

int main(int argc, char** argv) {
  // 10,000 probes hold 10,000 sockets at once.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  if (const char* table = std::getenv("TZ61_BENCH_TABLE"); table != nullptr && std::string(table) == "1") {
    benchmark::RegisterBenchmark("Table64", Table64)
        ->Iterations(std::getenv("TZ61_BENCH_ITERATIONS") ? std::atoi(std::getenv("TZ61_BENCH_ITERATIONS")) : 24)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
