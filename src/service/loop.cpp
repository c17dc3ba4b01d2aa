#include "service/loop.hpp"

#include <limits>
#include <random>

namespace tz61 {
namespace {

// Saturating `t + d` for a positive `d`: a very long interval must not wrap
// the monotonic clock around.
MonoTime AddSaturating(MonoTime t, Duration d) {
  const auto room = MonoTime::max() - t;
  return d >= room ? MonoTime::max() : t + d;
}

// The ticker's next firing after `taken`: the first time on the grid
// start + k * interval (k >= 1) that lies strictly after it. Firings between
// the one just taken and `taken` found the one-tick mailbox full and were
// dropped; firings during the round that follows fill it again, so this one
// time is all the loop needs to know about the ticker.
MonoTime NextTickAfter(MonoTime start, Duration interval, MonoTime taken) {
  const auto elapsed = taken - start;
  const auto periods = elapsed / interval + 1;
  if (periods > std::numeric_limits<Duration::rep>::max() / interval.count()) return MonoTime::max();
  return AddSaturating(start, interval * periods);
}

// A fair coin for the case where the tick and the stop are both ready.
bool CoinFlip() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return (generator() & 1U) != 0;
}

// Marks the loop done on every way out, also when a source throws.
class DoneOnExit {
 public:
  explicit DoneOnExit(WaitGroup& notify) : notify_(notify) {}
  DoneOnExit(const DoneOnExit&) = delete;
  DoneOnExit& operator=(const DoneOnExit&) = delete;
  ~DoneOnExit() { notify_.Done(); }

 private:
  WaitGroup& notify_;
};

}  // namespace

void collectMetrics(const StopSignal& stop, WaitGroup& notify, Duration interval,
                    const std::vector<std::unique_ptr<Metric>>& metrics, const Clock& clock, Logger& log,
                    EventLoop& events, CollectionRecord* record) {
  DoneOnExit done(notify);
  if (interval <= Duration::zero()) return;  // start-up refuses such an interval before it gets here

  const MonoTime start = clock.Mono();
  MonoTime next_tick = AddSaturating(start, interval);
  log.Info("Starting data collection", {{"Interval", interval}});

  // Set when a tick won over a stop that was ready too: that round is the
  // last. Otherwise rounds longer than the interval, which always leave a
  // tick waiting, would toss the coin again after every round, and the stop
  // could wait for any number of them.
  bool last_round = false;
  for (;;) {
    bool tick = clock.Mono() >= next_tick;
    bool stopped = stop.Given();
    if (!tick && !stopped) {
      stopped = events.RunUntil(next_tick, stop);
      tick = clock.Mono() >= next_tick;
    }
    if (tick && stopped) {
      // Neither has priority, the first time both are ready.
      if (last_round || CoinFlip()) {
        tick = false;
      } else {
        stopped = false;
        last_round = true;
      }
    }
    if (stopped) return;

    const MonoTime round_start = clock.Mono();
    next_tick = NextTickAfter(start, interval, round_start);
    for (const auto& metric : metrics) metric->Collect();
    if (record != nullptr) record->RoundCompleted(clock.Mono() - round_start, clock.Wall());
  }
}

}  // namespace tz61
