#pragma once
// The service's life: start-up in its fixed order, the wait for an
// interrupt, the orderly stop.

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "service/log/log.hpp"
#include "service/metric.hpp"
#include "service/metrics/registry.hpp"
#include "service/util/clock.hpp"
#include "service/util/duration.hpp"
#include "service/util/event_loop.hpp"
#include "service/util/result.hpp"

namespace tz61 {

// Makes the metric sources, in the order the collection loop calls them,
// with the logger and clock the service runs with and the collection task's
// event loop, on which their I/O runs (during a round and while the task
// waits for the next tick). The loop outlives the sources.
using MetricFactory =
    std::function<std::vector<std::unique_ptr<Metric>>(Logger& log, const Clock& clock, EventLoop& events)>;

// What start-up works with; Default() is the real process's.
struct ServiceEnvironment {
  MetricFactory make_metrics;
  Logger* logger = nullptr;
  MetricsRegistry* registry = nullptr;
  const Clock* clock = nullptr;

  static ServiceEnvironment Default(MetricFactory make_metrics);
};

// Applies the LogLevel option text. A text that names no level leaves the
// level at info and writes the error line "Failed to set requested log level".
void setLogLevel(Logger& log, std::string_view levelStr);

// The Refresh option text as the loop's interval: the duration syntax, and
// greater than zero, since the loop's ticker cannot run with anything else.
Result<Duration> ParseRefreshInterval(std::string_view text);

// Settings of the process that a long-running exporter wants whatever its
// options say; main calls it first, before any thread starts:
// - Open files up to the hard limit: every scrape connection and every probe
//   holds a descriptor, and idle kept-alive connections (closed only after
//   60 s) must not leave the probes without sockets at the usual soft limit
//   of 1024.
// - A fixed threshold above which allocations get pages of their own: a large
//   registry answer (up to the 16 MiB body limit) then goes back to the
//   system when it is freed, instead of raising glibc's sliding threshold and
//   staying in the heap for good. One allocator arena for the same reason:
//   each arena keeps what it once held, and the four threads allocate little
//   once started (a scrape of unchanged families hardly at all), so they
//   seldom wait for each other there.
// - The heap grown by what is asked for, not 128 KiB more, and given back
//   from its top once 64 KiB are free there, so what a round or the first
//   scrape needed for a moment does not stay resident at idle. The built-in
//   table's page (about 32 kB, freed after each answer) stays below that, so
//   its scrapes do not make the heap shrink and grow; a body from 64 KiB to
//   the mapping threshold comes from the system and goes back at every
//   scrape, as a larger one does in pages of its own.
void TuneProcess();

// Runs the service; returns the exit status: 0 after the orderly stop, 1
// after a fatal line (which the real logger ends the process with at once),
// 2 after an option error, a help request or a refused registration.
int RunService(int argc, char** argv, const ServiceEnvironment& env);

}  // namespace tz61
