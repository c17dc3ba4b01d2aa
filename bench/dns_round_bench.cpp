// One DNS collection (DNSMetrics::Collect with the real SOA probe) against
// loopback responders:
//   Round64/D       64 rows, one responder each; one of them answers D ms late,
//                   the rest at once. overhead = round time - D.
//   Rtt64           64 rows, every responder answers 50 ms late, all at once;
//                   rtt_err = |rtt gauge - 50| over every probe.
//   Synthetic/N/D   N rows (a table made for the benchmark) over 200 loopback
//                   responders, each answering D ms late: round time, the
//                   parked probe threads and their memory, peak threads and
//                   peak memory during a call above the level before it.
// Run inside a network namespace of its own (see bench/README.md).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "dns/dns.hpp"
#include "service/log/log.hpp"
#include "support/dns_responder.hpp"

namespace {

using namespace std::chrono_literals;
using tz61::dns::DNSMetrics;
using tz61::dns::DNSResult;
using tz61::dns::DNSServer;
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

// The first call also starts the probe threads; later calls find them parked.
double FirstCallMs(DNSMetrics& source) {
  const auto start = Clock::now();
  source.Collect();
  return Ms(Clock::now() - start);
}

// Probe warnings go nowhere; only their number is kept.
std::atomic<int> g_log_lines{0};
tz61::Logger& QuietLogger() {
  static tz61::Logger logger(tz61::LogSink{[](std::string_view) { ++g_log_lines; }, [] { return false; }, [](int) {}},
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
  std::mutex mutex;
  std::vector<double> rtts;
  std::vector<double> elapsed;  // wall time around each successful Query, ms
  std::atomic<int> failures{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};

  tz61::dns::ProbeFunction Probe() {
    return [this](const DNSServer& server) {
      const int now = ++in_flight;
      int seen = max_in_flight.load();
      while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
      }
      const auto start = Clock::now();
      std::optional<DNSResult> r = tz61::dns::Query(server, QuietLogger());
      const double took = Ms(Clock::now() - start);
      --in_flight;
      if (r) {
        std::lock_guard lock(mutex);
        rtts.push_back(r->rtt);
        elapsed.push_back(took);
      } else {
        ++failures;
      }
      return r;
    };
  }
};

// Peak threads and memory of the process while a call runs, from
// /proc/self/status, sampled every 200 µs.
class Sampler {
 public:
  Sampler() : thread_([this] { Run(); }) {}
  ~Sampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long peak_threads = 0, peak_rss_kb = 0, peak_vsz_kb = 0;

  struct Status {
    long threads = 0, rss_kb = 0, vsz_kb = 0;
  };
  static Status Read() {
    Status s;
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = 0;
    while (in >> key) {
      if (key == "Threads:" && in >> value) s.threads = value;
      else if (key == "VmRSS:" && in >> value) s.rss_kb = value;
      else if (key == "VmSize:" && in >> value) s.vsz_kb = value;
    }
    return s;
  }

 private:
  void Run() {
    while (!stop_) {
      const Status s = Read();
      peak_threads = std::max(peak_threads, s.threads);
      peak_rss_kb = std::max(peak_rss_kb, s.rss_kb);
      peak_vsz_kb = std::max(peak_vsz_kb, s.vsz_kb);
      std::this_thread::sleep_for(200us);
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Round64(benchmark::State& state) {
  const auto delay = std::chrono::milliseconds(state.range(0));
  const uint32_t serial = RecentSerial();
  Lab lab(64, 64, [&](int i) {
    return i == 63 ? behave::Delayed(delay, behave::Soa(serial)) : behave::Soa(serial);
  });
  Recorder rec;
  tz61::MetricsRegistry registry;
  DNSMetrics source(QuietLogger(), tz61::RealClock(), lab.table, rec.Probe());
  if (!source.Register(registry)) std::abort();
  const double first = FirstCallMs(source) - static_cast<double>(delay.count());
  std::vector<double> overhead;
  for (auto _ : state) {
    const auto start = Clock::now();
    source.Collect();
    const auto took = Clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    overhead.push_back(Ms(took) - static_cast<double>(delay.count()));
  }
  state.counters["first_overhead_ms"] = first;
  state.counters["overhead_med_ms"] = Median(overhead);
  state.counters["overhead_p90_ms"] = Percentile(overhead, 0.9);
  state.counters["overhead_max_ms"] = Max(overhead);
  state.counters["failed"] = rec.failures.load();
}
BENCHMARK(Round64)->Arg(0)->Arg(10)->Arg(50)->Arg(200)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void Rtt64(benchmark::State& state) {
  const uint32_t serial = RecentSerial();
  Lab lab(64, 64, [&](int) { return behave::Delayed(50ms, behave::Soa(serial)); });
  Recorder rec;
  tz61::MetricsRegistry registry;
  DNSMetrics source(QuietLogger(), tz61::RealClock(), lab.table, rec.Probe());
  if (!source.Register(registry)) std::abort();
  FirstCallMs(source);
  rec.rtts.clear();
  rec.elapsed.clear();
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
  state.counters["over_2ms"] = static_cast<double>(std::count_if(err.begin(), err.end(), [](double e) { return e > 2; }));
  state.counters["rtt_max_ms"] = Max(rec.rtts);
  // How far the rtt gauge is from the time the whole Query call took (set-up
  // and rounding included): separates the probe's own error from a late
  // answer, which both clocks see alike.
  std::vector<double> gap;
  for (size_t i = 0; i < rec.rtts.size(); ++i) gap.push_back(std::abs(rec.elapsed[i] - rec.rtts[i]));
  state.counters["call_gap_med_ms"] = Median(gap);
  state.counters["call_gap_max_ms"] = Max(gap);
  state.counters["failed"] = rec.failures.load();
}
BENCHMARK(Rtt64)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void Synthetic(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const auto delay = std::chrono::milliseconds(state.range(1));
  const uint32_t serial = RecentSerial();
  Lab lab(rows, 200, [&](int) { return behave::Delayed(delay, behave::Soa(serial)); });
  Recorder rec;
  tz61::MetricsRegistry registry;
  const Sampler::Status bare = Sampler::Read();
  DNSMetrics source(QuietLogger(), tz61::RealClock(), lab.table, rec.Probe());
  if (!source.Register(registry)) std::abort();
  // The first call makes every series and the parked probe threads; later
  // calls measure the rounds alone.
  const double first = FirstCallMs(source) - static_cast<double>(delay.count());
  const Sampler::Status pooled = Sampler::Read();
  rec.failures = 0;
  rec.max_in_flight = 0;

  std::vector<double> overhead;
  long threads = 0, rss = 0, vsz = 0;
  const Sampler::Status before = Sampler::Read();
  for (auto _ : state) {
    Sampler sampler;
    const auto start = Clock::now();
    source.Collect();
    const auto took = Clock::now() - start;
    sampler.Stop();
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    overhead.push_back(Ms(took) - static_cast<double>(delay.count()));
    threads = std::max(threads, sampler.peak_threads);
    rss = std::max(rss, sampler.peak_rss_kb - before.rss_kb);
    vsz = std::max(vsz, sampler.peak_vsz_kb - before.vsz_kb);
  }
  state.counters["first_overhead_ms"] = first;
  state.counters["overhead_med_ms"] = Median(overhead);
  state.counters["overhead_max_ms"] = Max(overhead);
  state.counters["parked_threads"] = static_cast<double>(pooled.threads - bare.threads);
  state.counters["parked_rss_MiB"] = static_cast<double>(pooled.rss_kb - bare.rss_kb) / 1024;
  state.counters["parked_vsz_MiB"] = static_cast<double>(pooled.vsz_kb - bare.vsz_kb) / 1024;
  state.counters["peak_threads"] = static_cast<double>(threads);
  state.counters["max_in_flight"] = rec.max_in_flight.load();
  state.counters["peak_rss_MiB"] = static_cast<double>(rss) / 1024;
  state.counters["peak_vsz_MiB"] = static_cast<double>(vsz) / 1024;
  state.counters["failed"] = rec.failures.load();
}
BENCHMARK(Synthetic)
    ->Args({1000, 0})
    ->Args({1000, 50})
    ->Args({10000, 0})
    ->Args({10000, 50})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // 10,000 probes hold 10,000 sockets at once.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
