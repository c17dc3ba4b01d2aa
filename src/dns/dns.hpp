#pragma once
// DNSMetrics, the DNS metric source: the gauge vectors and the serial-change
// counter of the monitored servers, one label set per table row, and the
// tick's work of probing every server, checking the serials and setting the
// gauges.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dns/probe.hpp"
#include "dns/serial.hpp"
#include "dns/servers.hpp"
#include "service/log/log.hpp"
#include "service/metric.hpp"
#include "service/metrics/registry.hpp"
#include "service/util/clock.hpp"
#include "service/util/event_loop.hpp"

namespace tz61::dns {

// Rounds per tick: a server that gave no result is probed again, twice at most.
inline constexpr int kProbeRounds = 3;
// A round-trip time above this many milliseconds (strictly) is logged.
inline constexpr double kHighRttMs = 500;

// The label names of the source's vectors, in order.
const std::vector<std::string>& DNSLabelNames();

// One SOA probe of one row, started on the collection task: it calls `done`
// once, with a result or nothing when the server gave none, from a handler
// of the source's event loop or before it returns. Many are in flight at
// once, one per row.
using ProbeFunction = std::function<void(const DNSServer& server, ProbeDone done)>;

// The probe of the running service: AsyncQuery on `loop` with the built-in
// settings, logging to `log`.
ProbeFunction QueryProbe(EventLoop& loop, Logger& log);

class DNSMetrics final : public Metric {
 public:
  // `table` rows must outlive the source; `soa` of each row is written by
  // Collect only, after the last probe round of a tick. A round runs on
  // `loop`, on the thread that calls Collect.
  DNSMetrics(Logger& log, const Clock& clock, EventLoop& loop, std::vector<DNSServer*> table, ProbeFunction probe);
  // Probes with QueryProbe.
  DNSMetrics(Logger& log, const Clock& clock, EventLoop& loop, std::vector<DNSServer*> table = dns_servers());

  // Probes every row at once, in up to kProbeRounds rounds for the rows still
  // without a result, then reads the wall clock once, classifies each serial
  // against the masters' serials and the clock, and sets the gauges:
  // soa, rtt and stime of each row that answered (stime not while the serial
  // lies ahead of the clock), valid of every row. A row's answer that is a
  // change of its serial (NewestSerial::Take: higher than every serial it
  // gave since start) sets its propagation to the seconds from the new
  // serial's time to this reading of the clock and adds one to its
  // serial_changes, whose series is made at the row's first answer. Needs
  // Register first.
  void Collect() override;

  // Creates tz61_dns_soa, tz61_dns_rtt, tz61_dns_valid, tz61_dns_stime,
  // tz61_dns_propagation_seconds and the counter tz61_dns_serial_changes_total
  // in that order, each registered before the next is made, and one label set
  // per row. Fails with the registry's text when it refuses a vector.
  Result<void> Register(MetricsRegistry& registry) override;

  GaugeVec soa;
  GaugeVec rtt;
  GaugeVec valid;
  GaugeVec stime;
  GaugeVec propagation;
  CounterVec serial_changes;
  std::vector<LabelSet> label_map;  // one per row of the table, at the row's index

 private:
  // A row's series, each looked up in its vector once, when the row first
  // sets it (which makes the series), and held from then on: a round
  // compares no labels.
  struct RowSeries {
    Gauge* soa = nullptr;
    Gauge* rtt = nullptr;
    Gauge* valid = nullptr;
    Gauge* stime = nullptr;
    Gauge* propagation = nullptr;
    Counter* serial_changes = nullptr;
  };

  // Starts a probe of every row whose slot is empty, then runs the loop
  // until all have given their outcome.
  void RunRound(std::vector<std::optional<DNSResult>>& results);

  Logger& log_;
  const Clock& clock_;
  EventLoop& loop_;
  std::vector<DNSServer*> table_;
  ProbeFunction probe_;
  std::vector<NewestSerial> newest_;  // one per row of the table, at the row's index
  std::vector<RowSeries> series_;     // one per row of the table, at the row's index
};

}  // namespace tz61::dns
