#pragma once
// The collection loop: refreshes every metric source, one after the other,
// once per refresh interval, until the stop signal is given.

#include <memory>
#include <vector>

#include "service/log/log.hpp"
#include "service/metric.hpp"
#include "service/metrics/collection_record.hpp"
#include "service/util/clock.hpp"
#include "service/util/duration.hpp"
#include "service/util/event_loop.hpp"
#include "service/util/sync.hpp"

namespace tz61 {

// Ticks fall on the grid of whole intervals after the loop starts; a mailbox
// holds one tick, so while a round runs the first tick due waits and later
// ones are dropped. The stop is seen only between rounds: when a tick waits
// too, a fair coin picks one of the two, once; if the tick wins, the loop
// takes the stop after that round. So once the stop is given, at most one
// round runs after the one under way. `interval` must be positive. Marks
// `notify` done exactly once, when it returns. After each round, `record`
// (when given) learns how long the round took and when it ended.
//
// The wait for the next tick runs `events`, the sources' event loop, which
// follows `clock` (EventLoop's constructor), so that its timers fire between
// ticks too; whoever gives the stop wakes the loop (EventLoop::Wake).
void collectMetrics(const StopSignal& stop, WaitGroup& notify, Duration interval,
                    const std::vector<std::unique_ptr<Metric>>& metrics, const Clock& clock, Logger& log,
                    EventLoop& events, CollectionRecord* record = nullptr);

}  // namespace tz61
