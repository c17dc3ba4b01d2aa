// One scrape in-process, without the sockets: the metrics handler's whole
// work (gather the registry, write the text, optionally gzip) on a registry
// filled as the service fills it, and the parts on their own.
//
//   Default: what the service serves before its first tick: the handler's
//            metrics, the process and run-time collectors, the DNS and commit
//            vectors registered but without series.
//   Full:    the same after a tick with every server answering: 64 rows x 4
//            DNS gauges and the two commit gauges (276 series in all).

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "dns/dns.hpp"
#include "dns/servers.hpp"
#include "service/http/exposition.hpp"
#include "service/http/gzip.hpp"
#include "service/http/metrics_handler.hpp"
#include "service/log/log.hpp"
#include "service/metrics/collectors.hpp"
#include "service/metrics/process_collector.hpp"
#include "service/metrics/registry.hpp"
#include "service/metrics/runtime_collector.hpp"

namespace {

struct ServiceRegistry {
  tz61::EventLoop loop;
  tz61::MetricsRegistry registry;
  std::unique_ptr<tz61::dns::DNSMetrics> dns;
  tz61::GaugeVec commit;
  std::unique_ptr<tz61::MetricsHandler> handler;

  explicit ServiceRegistry(bool full) {
    dns = std::make_unique<tz61::dns::DNSMetrics>(
        tz61::DefaultLogger(), tz61::RealClock(), loop, tz61::dns::dns_servers(),
        [](const tz61::dns::DNSServer&, tz61::dns::ProbeDone done) { done(std::nullopt); });
    if (!dns->Register(registry)) std::abort();
    auto vec = tz61::GaugeVec::Register(registry, "tz61_dns_commit", "Time since commits last matched", {"metric"});
    if (!vec) std::abort();
    commit = *vec;
    tz61::AddStandardCollectors(registry);
    auto made = tz61::MetricsHandler::Make(registry);
    if (!made) std::abort();
    handler = std::make_unique<tz61::MetricsHandler>(*made);
    if (!full) return;
    for (size_t i = 0; i < dns->label_map.size(); ++i) {
      const auto& labels = dns->label_map[i];
      dns->soa.With(labels).Set(2024050101 + static_cast<double>(i));
      dns->rtt.With(labels).Set(static_cast<double>(i % 40) + 0.25);
      dns->valid.With(labels).Set(static_cast<double>(i % 4));
      dns->stime.With(labels).Set(3600 + static_cast<double>(i));
    }
    commit.With({{"metric", "update"}}).Set(12.5);
    commit.With({{"metric", "invalid"}}).Set(0);
  }
};

ServiceRegistry& Registry(bool full) {
  static ServiceRegistry empty(false);
  static ServiceRegistry filled(true);
  return full ? filled : empty;
}

size_t SeriesOf(const std::vector<tz61::MetricFamily>& families) {
  size_t n = 0;
  for (const auto& f : families) n += f.series.size();
  return n;
}

void BM_Handle(benchmark::State& state) {
  ServiceRegistry& r = Registry(state.range(0) != 0);
  tz61::HttpRequest request{boost::beast::http::verb::get, "/metrics", 11};
  if (state.range(1) != 0) request.set(boost::beast::http::field::accept_encoding, "gzip");
  size_t bytes = 0;
  for (auto _ : state) {
    tz61::HttpResponse response = r.handler->Handle(request);
    bytes = response.body().size();
    benchmark::DoNotOptimize(response.body().data());
  }
  const auto families = r.registry.Gather();
  state.counters["series"] = static_cast<double>(SeriesOf(*families));
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_Gather(benchmark::State& state) {
  ServiceRegistry& r = Registry(state.range(0) != 0);
  for (auto _ : state) {
    auto families = r.registry.Gather();
    benchmark::DoNotOptimize(families->data());
  }
}

void BM_WriteText(benchmark::State& state) {
  ServiceRegistry& r = Registry(state.range(0) != 0);
  const auto families = r.registry.Gather();
  for (auto _ : state) {
    std::string out;
    tz61::WriteFamilies(*families, tz61::ExpositionFormat::Text, out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_ProcessCollector(benchmark::State& state) {
  const tz61::ProcessCollector collector;
  for (auto _ : state) {
    auto families = collector.Collect();
    benchmark::DoNotOptimize(families->data());
  }
}

void BM_RuntimeCollector(benchmark::State& state) {
  const tz61::RuntimeCollector collector;
  for (auto _ : state) {
    auto families = collector.Collect();
    benchmark::DoNotOptimize(families->data());
  }
}

// Args: full (0 = default content, 1 = 276 series), gzip.
BENCHMARK(BM_Handle)
    ->ArgNames({"full", "gzip"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Gather)->ArgName("full")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteText)->ArgName("full")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessCollector)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuntimeCollector)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
