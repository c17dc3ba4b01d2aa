#pragma once
// The standard process metrics, read at every scrape from the kernel's
// process information under /proc for the process itself:
// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_resident_memory_bytes and process_start_time_seconds.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "service/metrics/kept_figures.hpp"
#include "service/metrics/proc_file.hpp"
#include "service/metrics/registry.hpp"

namespace tz61 {

// The values come from <root>/self/stat, <root>/self/fd and <root>/stat and
// from the soft limits of the process. On a proc file system (the real one,
// so <root>/self is this process) the same figures are taken from cheaper
// sources than the stat line, which the kernel builds with all its 52 fields
// at every read: the CPU time from times(), which counts the same clock ticks
// as the line's utime and stime, and the two sizes from <root>/self/statm,
// whose pages are the line's vsize and rss; the line is then read only for
// the start time. Two descriptors under <root>/self stay open from the first
// scrape on (statm or, in a fake tree, stat; and fd), so process_open_fds
// counts them. A value that cannot be read is left out of that scrape;
// Collect never fails. Clock ticks are counted at 100 per second (USER_HZ).
// Collect may run on several threads at once; a family whose figure has not
// changed is delivered as the one kept.
class ProcessCollector final : public KeptCollector {
 public:
  static constexpr double kTicksPerSecond = 100;

  // `proc_root` is the directory that stands for /proc (a fake tree in tests).
  explicit ProcessCollector(std::string proc_root = "/proc");

  Result<void> CollectKept(std::vector<std::shared_ptr<const MetricFamily>>& out) const override;

 private:
  std::string self_stat_path_;
  ProcFile self_stat_;
  ProcFile self_statm_;
  ProcFile fd_dir_;
  KeptFigures families_;
  std::optional<uint64_t> boot_time_;
  double page_size_ = 0;
  mutable std::atomic<double> start_time_;  // NaN until known
};

}  // namespace tz61
