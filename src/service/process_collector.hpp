#pragma once
// The standard process metrics, read at every scrape from the kernel's
// process information under /proc for the process itself:
// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_resident_memory_bytes and process_start_time_seconds.

#include <string>
#include <vector>

#include <prometheus/metric_family.h>

#include "service/registry.hpp"

namespace tz61 {

// --- Interface ---

// Reads <root>/self/stat, <root>/self/fd and <root>/stat (btime); the two
// limits come from getrlimit and the page size from sysconf. A value that
// cannot be read is left out of that scrape; Collect never fails.
// Clock ticks in /proc are counted at 100 per second (USER_HZ).
class ProcessCollector final : public Collector {
 public:
  static constexpr double kTicksPerSecond = 100;

  // `proc_root` is the directory that stands for /proc (a fake tree in tests).
  explicit ProcessCollector(std::string proc_root = "/proc");

  Result<std::vector<prometheus::MetricFamily>> Collect() const override;

 private:
  std::string proc_root_;
};

}  // namespace tz61
