#include "service/http/page_cache.hpp"

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/http/exposition.hpp"
#include "service/metrics/kept_figures.hpp"
#include "support/gunzip.hpp"

namespace tz61 {
namespace {

using testing::Gunzip;

constexpr ExpositionFormat kFormats[] = {ExpositionFormat::Text, ExpositionFormat::ProtoDelimited,
                                         ExpositionFormat::ProtoText, ExpositionFormat::ProtoCompactText};

// Delivers the families it was last given, at every scrape.
class SettableCollector final : public Collector {
 public:
  Result<std::vector<MetricFamily>> Collect() const override {
    std::lock_guard lock(mutex_);
    return families_;
  }
  void Set(std::vector<MetricFamily> families) {
    std::lock_guard lock(mutex_);
    families_ = std::move(families);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<MetricFamily> families_;
};

// Delivers the kept objects it was last given, at every scrape.
class SettableKeptCollector final : public KeptCollector {
 public:
  Result<void> CollectKept(std::vector<std::shared_ptr<const MetricFamily>>& out) const override {
    std::lock_guard lock(mutex_);
    out.insert(out.end(), families_.begin(), families_.end());
    return {};
  }
  void Set(std::vector<std::shared_ptr<const MetricFamily>> families) {
    std::lock_guard lock(mutex_);
    families_ = std::move(families);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const MetricFamily>> families_;
};

MetricFamily Live(const std::string& name, MetricType type, double value) {
  MetricFamily family{name, "Live " + name + ".", type, {}};
  Series& series = family.series.emplace_back();
  series.value = value;
  if (type == MetricType::Summary) {
    series.sample_count = 4;
    series.sample_sum = value;
    series.quantiles = {{0.5, value / 2}, {0.99, value}};
  }
  return family;
}

std::string Fresh(const MetricsRegistry& registry, ExpositionFormat format) {
  const auto families = registry.Gather();
  EXPECT_TRUE(families);
  std::string out;
  WriteFamilies(*families, format, out);
  return out;
}

std::string Cached(PageCache& cache, const MetricsRegistry& registry, ExpositionFormat format, bool gzip) {
  const auto families = registry.Scrape();
  EXPECT_TRUE(families);
  std::string out;
  EXPECT_TRUE(cache.Write(*families, format, gzip, out));
  return gzip ? Gunzip(out) : out;
}

// Own families between and around the collector's, changed in every way a
// round or a collector changes them. After each change the kept output,
// written once with the changed families written anew and once more from what
// is kept (runs of unchanged families then joined as kept gzip pieces), is the
// fresh output of Gather, byte for byte, in every format, plain and as gzip.
TEST(PageCache, KeptOutputIsTheFreshOutputAfterEveryKindOfChange) {
  MetricsRegistry registry;
  auto gauges = GaugeVec::Register(registry, "b_gauge", "Gauges \\ with\nhelp.", {"role", "name"});
  auto counters = CounterVec::Register(registry, "d_counter", "Counters.", {"code"});
  auto late = GaugeVec::Register(registry, "f_late", "Appears later.", {"metric"});
  ASSERT_TRUE(gauges && counters && late);
  auto collector = std::make_shared<SettableCollector>();
  registry.AddCollector(collector);
  const auto live = [&](double v) {
    collector->Set({Live("g_summary", MetricType::Summary, v), Live("a_live", MetricType::Gauge, v),
                    Live("c_live", MetricType::Counter, v), Live("e_live", MetricType::Untyped, v)});
  };
  live(1);
  // Adjacent families of a collector, long enough to be kept as one
  // compressed run while none of them changes.
  auto runs = std::make_shared<SettableCollector>();
  registry.AddCollector(runs);
  // The HELP and TYPE lines of a family whose samples change stay in the run
  // before them, in the text format; `middle_help` changes the middle one's
  // help but not its length.
  const auto run = [&](double first, double middle, double last, char middle_help = 'h') {
    std::vector<MetricFamily> families;
    for (const auto& [name, value] : {std::pair{"h_run1", first}, {"h_run2", middle}, {"h_run3", last}}) {
      MetricFamily family = Live(name, MetricType::Gauge, value);
      family.help = std::string(300, std::string_view(name) == "h_run2" ? middle_help : 'h');
      families.push_back(std::move(family));
    }
    runs->Set(std::move(families));
  };
  run(1, 1, 1);
  // A kept collector's families, one between own ones and one last: the
  // cache tells them unchanged by their identity.
  auto kept = std::make_shared<SettableKeptCollector>();
  registry.AddCollector(kept);
  const auto kept_family = [](const std::string& name, double value) {
    return std::make_shared<const MetricFamily>(Live(name, MetricType::Gauge, value));
  };
  const auto c_kept = kept_family("c_kept", 1);
  const auto i_kept = kept_family("i_kept", 4);
  kept->Set({i_kept, c_kept});
  for (int i = 0; i < 40; ++i) {
    gauges->With({{"role", i % 2 ? "master" : "recursive"}, {"name", "ns" + std::to_string(i) + ".tz61"}}).Set(i);
  }
  counters->With({{"code", "200"}}).Increment(3);

  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"first scrape", [] {}},
      {"nothing changed", [] {}},
      {"a new series",
       [&] {
         gauges->With({{"role", "master"}, {"name", "a\"new\nname"}}).Set(7);
       }},
      {"a changed value",
       [&] {
         gauges->With({{"role", "master"}, {"name", "ns3.tz61"}}).Set(2024050101);
       }},
      {"the same value again",
       [&] {
         gauges->With({{"role", "master"}, {"name", "ns3.tz61"}}).Set(2024050101);
       }},
      {"zero to minus zero",
       [&] {
         gauges->With({{"role", "recursive"}, {"name", "ns0.tz61"}}).Set(-0.0);
       }},
      {"NaN",
       [&] {
         gauges->With({{"role", "master"}, {"name", "ns1.tz61"}}).Set(std::nan(""));
       }},
      {"a counter step",
       [&] {
         counters->With({{"code", "200"}}).Increment();
       }},
      {"a family appears",
       [&] {
         late->With({{"metric", "update"}}).Set(12.5);
       }},
      {"the collectors' values", [&] { live(2.5); }},
      {"a value moves away",
       [&] {
         gauges->With({{"role", "master"}, {"name", "ns3.tz61"}}).Set(1);
       }},
      {"and back",
       [&] {
         gauges->With({{"role", "master"}, {"name", "ns3.tz61"}}).Set(2024050101);
       }},
      {"a collector's labels",
       [&] {
         MetricFamily labelled = Live("c_live", MetricType::Counter, 3);
         labelled.series[0].labels = {{"kind", "x"}};
         collector->Set({labelled, Live("a_live", MetricType::Gauge, 2.5)});
       }},
      {"a collector's label value",
       [&] {
         MetricFamily labelled = Live("c_live", MetricType::Counter, 3);
         labelled.series[0].labels = {{"kind", "y"}};
         collector->Set({labelled, Live("a_live", MetricType::Gauge, 2.5)});
       }},
      {"a collector's help",
       [&] {
         MetricFamily helped = Live("a_live", MetricType::Gauge, 2.5);
         helped.help = "Other help.";
         collector->Set({helped, Live("g_summary", MetricType::Summary, 2.5)});
       }},
      {"a quantile",
       [&] {
         MetricFamily summary = Live("g_summary", MetricType::Summary, 2.5);
         summary.series[0].quantiles[1].value = 9;
         collector->Set({Live("a_live", MetricType::Gauge, 2.5), summary});
       }},
      {"a collector's family goes", [&] { collector->Set({Live("c_live", MetricType::Counter, 3)}); }},
      {"the middle of a collector's run", [&] { run(1, 2, 1); }},
      {"the middle of the run again", [&] { run(1, 3, 1); }},
      {"the middle's help and value", [&] { run(1, 4, 1, 'x'); }},
      {"the middle's help back", [&] { run(1, 5, 1); }},
      {"and back again", [&] { run(1, 1, 1); }},
      {"the first of the run", [&] { run(2, 1, 1); }},
      {"the last of the run", [&] { run(2, 1, 3); }},
      {"the kept objects again",
       [&] {
         kept->Set({c_kept, i_kept});
       }},
      {"a kept family made anew, the same",
       [&] {
         kept->Set({kept_family("c_kept", 1), i_kept});
       }},
      {"a kept family's value",
       [&] {
         kept->Set({kept_family("c_kept", 2), i_kept});
       }},
      {"an earlier kept object",
       [&] {
         kept->Set({c_kept, i_kept});
       }},
      {"a kept family out of order",
       [&] {
         MetricFamily family = Live("i_kept", MetricType::Gauge, 5);
         family.series[0].labels = {{"z", "1"}, {"a", "2"}};
         family.series.push_back(family.series[0]);
         family.series[1].labels[1].value = "1";
         kept->Set({c_kept, std::make_shared<const MetricFamily>(family)});
       }},
      {"a kept family goes", [&] { kept->Set({i_kept}); }},
  };
  PageCache cache;
  // Sees each change first in a gzip scrape of the text format, where the
  // changed families' samples are live and their other lines kept in runs.
  PageCache gzip_first;
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change();
    EXPECT_EQ(Cached(gzip_first, registry, ExpositionFormat::Text, true), Fresh(registry, ExpositionFormat::Text));
    for (const ExpositionFormat format : kFormats) {
      SCOPED_TRACE(static_cast<int>(format));
      const std::string fresh = Fresh(registry, format);
      for (int pass = 0; pass < 2; ++pass) {
        for (PageCache* each : {&cache, &gzip_first}) {
          EXPECT_EQ(Cached(*each, registry, format, false), fresh);
          EXPECT_EQ(Cached(*each, registry, format, true), fresh);
        }
      }
    }
  }
  // The last step left the collector with one family, between own ones.
  EXPECT_NE(Fresh(registry, ExpositionFormat::Text).find("# TYPE c_live counter\nc_live 3\n# HELP d_counter"),
            std::string::npos);
}

// The value of each sample line of a text body, by line start up to the
// blank ("soa{name=\"n3\"}").
std::vector<std::pair<std::string, double>> Samples(const std::string& text) {
  std::vector<std::pair<std::string, double>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.rfind(' ');
    out.emplace_back(line.substr(0, blank), std::stod(line.substr(blank + 1)));
  }
  return out;
}

// A round sets every series while scrapes run beside it (plain and gzip, on
// threads of their own): each scrape shows every value that was set before it
// began, or a later one, and the series made so far; once the round is over
// the kept output is the fresh one. Under ThreadSanitizer this is the check
// of the registry, the cache and the kept pieces against each other.
TEST(PageCache, ScrapeRacingARoundShowsEveryValueSetBeforeIt) {
  constexpr size_t kSeries = 64;
  constexpr int kRounds = 400;
  MetricsRegistry registry;
  auto soa = GaugeVec::Register(registry, "soa", "SOA.", {"name"});
  auto rtt = GaugeVec::Register(registry, "rtt", "RTT.", {"name"});
  auto late = GaugeVec::Register(registry, "zz_late", "Appears in the middle.", {});
  ASSERT_TRUE(soa && rtt && late);
  std::vector<std::string> names;
  for (size_t i = 0; i < kSeries; ++i) names.push_back("n" + std::to_string(i));
  // set[i]: the last round whose value series i of both vectors holds.
  std::vector<std::atomic<int>> set(kSeries);
  std::atomic<bool> over{false};
  // A kept collector whose figure moves at every scrape while the round
  // lasts, made anew and kept by both scrapers at once.
  class Counting final : public KeptCollector {
   public:
    explicit Counting(const std::atomic<bool>& over) : over_(over) {}
    Result<void> CollectKept(std::vector<std::shared_ptr<const MetricFamily>>& out) const override {
      const std::optional<double> values[] = {over_ ? 0.0 : static_cast<double>(++count_)};
      figures_.Deliver(values, out);
      return {};
    }

   private:
    const std::atomic<bool>& over_;
    mutable std::atomic<int> count_{0};
    KeptFigures figures_{{{"scrapes_total", "Scrapes during the round.", MetricType::Counter}}};
  };
  registry.AddCollector(std::make_shared<Counting>(over));

  PageCache cache;
  std::thread round([&] {
    for (int r = 1; r <= kRounds; ++r) {
      for (size_t i = 0; i < kSeries; ++i) {
        soa->With({{"name", names[i]}}).Set(r);
        rtt->With({{"name", names[i]}}).Set(r);
        set[i].store(r, std::memory_order_release);
      }
      if (r == kRounds / 2) late->With({}).Set(1);
      std::this_thread::yield();
    }
    over = true;
  });
  std::atomic<int> wrong{0};
  std::atomic<int> scrapes{0};
  const auto scraper = [&](bool gzip) {
    for (int n = 0; n < 2000 && !over; ++n) {
      std::vector<int> before(kSeries);
      for (size_t i = 0; i < kSeries; ++i) before[i] = set[i].load(std::memory_order_acquire);
      const auto families = registry.Scrape();
      std::string body;
      if (!families || !cache.Write(*families, ExpositionFormat::Text, gzip, body)) {
        ++wrong;
        continue;
      }
      std::vector<double> seen(2 * kSeries, 0);
      for (const auto& [key, value] : Samples(gzip ? Gunzip(body) : body)) {
        for (size_t f = 0; f < 2; ++f) {
          const std::string prefix = f == 0 ? "soa{name=\"n" : "rtt{name=\"n";
          if (key.rfind(prefix, 0) == 0) seen[f * kSeries + std::stoul(key.substr(prefix.size()))] = value;
        }
      }
      for (size_t i = 0; i < kSeries; ++i) {
        if (seen[i] < before[i] || seen[kSeries + i] < before[i]) ++wrong;
      }
      ++scrapes;
    }
  };
  std::thread plain(scraper, false);
  std::thread zipped(scraper, true);
  plain.join();
  zipped.join();
  round.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(scrapes, 0);
  for (const ExpositionFormat format : kFormats) {
    const std::string fresh = Fresh(registry, format);
    EXPECT_EQ(Cached(cache, registry, format, false), fresh);
    EXPECT_EQ(Cached(cache, registry, format, true), fresh);
    EXPECT_EQ(Cached(cache, registry, format, true), fresh);
  }
}

}  // namespace
}  // namespace tz61
