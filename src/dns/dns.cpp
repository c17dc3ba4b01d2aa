// The DNS source: every round probes the table's rows in up to three passes
// on the collection task's event loop, classifies the serials against the
// masters' and the clock, notes each row's serial changes, and sets the gauge
// vectors and the change counter.

#include "dns/dns.hpp"

#include <chrono>

#include "dns/serial.hpp"

namespace tz61::dns {
namespace {

// The wall clock in whole seconds since the epoch, fraction dropped.
uint64_t WallSeconds(WallTime t) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // A clock set before 1970 gives 0; a plain cast would wrap to a huge unsigned number.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

// The row's series of `vec`, made and held at the first call for the row.
template <class T>
T& Series(const MetricVec<T>& vec, T*& held, const LabelSet& labels) {
  if (held == nullptr) held = &vec.With(labels);
  return *held;
}

}  // namespace

const std::vector<std::string>& DNSLabelNames() {
  static const std::vector<std::string> names = {"role", "owner", "name", "ip", "addr"};
  return names;
}

ProbeFunction QueryProbe(EventLoop& loop, Logger& log) {
  // The returned function holds references, so the loop and the logger must outlive it.
  return [&loop, &log](const DNSServer& server, ProbeDone done) {
    AsyncQuery(loop.context(), server, log, ProbeSettings{}, std::move(done));
  };
}

DNSMetrics::DNSMetrics(Logger& log, const Clock& clock, EventLoop& loop, std::vector<DNSServer*> table,
                       ProbeFunction probe)
    : log_(log),
      clock_(clock),
      loop_(loop),
      table_(std::move(table)),
      probe_(std::move(probe)),
      newest_(table_.size()) {}

DNSMetrics::DNSMetrics(Logger& log, const Clock& clock, EventLoop& loop, std::vector<DNSServer*> table)
    : DNSMetrics(log, clock, loop, std::move(table), QueryProbe(loop, log)) {}

Result<void> DNSMetrics::Register(MetricsRegistry& registry) {
  struct Vector {
    GaugeVec* field;
    const char* name;
    const char* help;
  };
  const Vector vectors[] = {
      {&soa, "tz61_dns_soa", "SOA for .tz61 domain"},
      {&rtt, "tz61_dns_rtt", "RTT when collecting SOA for .tz61 domain"},
      {&valid, "tz61_dns_valid",
       "0 = response and latest serial, 1 = response and matching serial, 2 = response but incorrect serial, "
       "3 = server error"},
      {&stime, "tz61_dns_stime", "Returns the time between now and the SOA serial number"},
      {&propagation, "tz61_dns_propagation_seconds",
       "Seconds from the time of the server's newest SOA serial to the collection that first saw it, at its last "
       "serial change; resolution one refresh interval"},
  };
  for (const Vector& v : vectors) {
    auto made = GaugeVec::Register(registry, v.name, v.help, DNSLabelNames());
    if (!made) return Forward(made);
    *v.field = std::move(*made);
  }
  auto changes =
      CounterVec::Register(registry, "tz61_dns_serial_changes_total",
                           "Changes of the server's SOA serial to a higher one seen since start", DNSLabelNames());
  if (!changes) return Forward(changes);
  serial_changes = std::move(*changes);
  label_map.clear();
  label_map.reserve(table_.size());
  for (const DNSServer* row : table_) label_map.push_back(ServerLabels(*row));
  series_.assign(table_.size(), RowSeries{});
  return {};
}

void DNSMetrics::RunRound(std::vector<std::optional<DNSResult>>& results) {
  // Every query of the round is sent before the first answer is looked at;
  // each outcome fills only its own slot, and a slot is looked at only
  // before its own probe starts.
  // Each probe's handler holds two words, which a std::function keeps
  // without an allocation of its own.
  struct Round {
    std::vector<std::optional<DNSResult>>& results;
    size_t pending = 0;
  } round{results};
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i]) continue;
    ++round.pending;
    probe_(*table_[i], [&round, i](std::optional<DNSResult> r) {
      round.results[i] = std::move(r);
      --round.pending;
    });
  }
  loop_.RunUntil([&round] { return round.pending == 0; });
}

void DNSMetrics::Collect() {
  std::vector<std::optional<DNSResult>> results(table_.size());
  for (int count = 0; count < kProbeRounds; ++count) RunRound(results);

  const uint64_t now = WallSeconds(clock_.Wall());
  const MasterSerials reference = CollectMasterSerials(table_, results);

  for (size_t i = 0; i < table_.size(); ++i) {
    const LabelSet& labels = label_map[i];
    RowSeries& series = series_[i];
    uint32_t code = kValidError;
    if (const std::optional<DNSResult>& r = results[i]) {
      DNSServer& row = *table_[i];
      row.soa = r->serial;
      Series(soa, series.soa, labels).Set(static_cast<double>(r->serial));
      Series(rtt, series.rtt, labels).Set(r->rtt);
      if (r->rtt > kHighRttMs) {
        log_.Info("DNS Server high RTT", {{"result", FormatResult(*r)}, {"server", row.name}, {"ipv", row.ip}});
      }
      Counter& changes = Series(serial_changes, series.serial_changes, labels);
      if (const std::optional<uint64_t> took = newest_[i].Take(r->serial, now)) {
        Series(propagation, series.propagation, labels).Set(static_cast<double>(*took));
        changes.Increment();
      }
      code = ClassifySerial(r->serial, now, reference.latest_soa, reference.masters);
      if (const std::optional<uint64_t> age = SerialAge(r->serial, now)) {
        Series(stime, series.stime, labels).Set(static_cast<double>(*age));
      } else {
        code = kValidError;
      }
    }
    Series(valid, series.valid, labels).Set(code);
  }
}

}  // namespace tz61::dns
