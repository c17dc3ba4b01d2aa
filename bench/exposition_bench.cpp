// The exposition writer on registries of 300, 3,000 and 30,000 series shaped
// like the service's own: five gauge families with five labels each.
// Counters: "bytes" is the body size of one scrape (compressed for gzip).

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "service/http/exposition.hpp"
#include "service/http/gzip.hpp"

namespace {

using tz61::MetricFamily;
using tz61::MetricType;
using tz61::Series;

// Builds the same input on every call, since labels and values derive only from the family and row
// index. Division by five drops a remainder, so a series count that is a multiple of five is
// needed to get exactly that many: 300 gives 60 rows in each family.
std::vector<MetricFamily> Families(int series) {
  const char* names[] = {"tz61_dns_soa", "tz61_dns_rtt", "tz61_dns_valid", "tz61_dns_stime", "tz61_dns_commit"};
  const char* roles[] = {"master", "recursive", "delegation", "owner"};
  std::vector<MetricFamily> out;
  for (int f = 0; f < 5; ++f) {
    MetricFamily family{names[f], "Benchmark family of the DNS gauges.", MetricType::Gauge, {}};
    for (int i = 0; i < series / 5; ++i) {
      Series m;
      m.labels = {{"addr", "10.61." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":53"},
                  {"ip", i % 2 ? "v6" : "v4"},
                  {"name", "ns" + std::to_string(i) + ".node.tz61"},
                  {"owner", "OPERATOR-" + std::to_string(i % 97)},
                  {"role", roles[i % 4]}};
      // Each family gets numbers of a different shape, from ten-digit integers to quarter
      // fractions and a constant negative, so number formatting is exercised on more than one
      // kind.
      switch (f) {
        case 0:
          m.value = 2024050101 + i;
          break;
        case 1:
          m.value = i % 300;
          break;
        case 2:
          m.value = i % 4;
          break;
        case 3:
          m.value = 1.7e9 + i * 0.25;
          break;
        default:
          m.value = -1;
          break;
      }
      family.series.push_back(std::move(m));
    }
    out.push_back(std::move(family));
  }
  return out;
}

// The families are built before the timed loop, so only writing and optional compression are
// measured.
void Run(benchmark::State& state, tz61::ExpositionFormat format, bool gzip) {
  const auto families = Families(static_cast<int>(state.range(0)));
  size_t body = 0;
  size_t raw = 0;
  for (auto _ : state) {
    // A new string each iteration makes buffer growth part of the measured cost.
    std::string out;
    tz61::WriteFamilies(families, format, out);
    raw = out.size();
    if (gzip) {
      auto zipped = tz61::Gzip(out);
      if (!zipped) {
        // Returning here leaves the counters below unset for the failed run.
        state.SkipWithError("gzip failed");
        return;
      }
      body = zipped->size();
      benchmark::DoNotOptimize(zipped->data());
    } else {
      body = out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.counters["series"] = static_cast<double>(state.range(0));
  state.counters["bytes"] = static_cast<double>(body);
  if (gzip) state.counters["raw_bytes"] = static_cast<double>(raw);
  // Throughput counts uncompressed bytes even with gzip, which keeps the text and gzip rates
  // comparable.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw));
}

void BM_Text(benchmark::State& state) { Run(state, tz61::ExpositionFormat::Text, false); }
void BM_TextGzip(benchmark::State& state) { Run(state, tz61::ExpositionFormat::Text, true); }
void BM_ProtoDelimited(benchmark::State& state) { Run(state, tz61::ExpositionFormat::ProtoDelimited, false); }

// Each argument reaches Run as state.range(0).
BENCHMARK(BM_Text)->Arg(300)->Arg(3000)->Arg(30000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TextGzip)->Arg(300)->Arg(3000)->Arg(30000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProtoDelimited)->Arg(300)->Arg(3000)->Arg(30000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
