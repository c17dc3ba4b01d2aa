#pragma once
// Run-time statistics of this C++ process, served beside the process
// metrics: build information, the number of operating-system threads and the
// glibc allocator's heap figures (mallinfo2).
//
//   tz61_build_info{compiler,revision,version}
//                                         gauge, always 1
//   tz61_runtime_os_threads               gauge
//   tz61_runtime_heap_arena_bytes         gauge
//   tz61_runtime_heap_mapped_bytes        gauge
//   tz61_runtime_heap_in_use_bytes        gauge
//   tz61_runtime_heap_free_bytes          gauge
//   tz61_runtime_heap_releasable_bytes    gauge

#include <string>
#include <vector>

#include "service/metrics/kept_figures.hpp"
#include "service/metrics/proc_file.hpp"
#include "service/metrics/registry.hpp"

namespace tz61 {

// The program's version as the build gives it, or "unknown".
std::string_view ProgramVersion();

// The commit the program was built from, or "unknown".
std::string_view ProgramRevision();

// The compiler that built the program, e.g. "gcc 12.2.0".
std::string_view CompilerVersion();

// The thread count comes from <root>/self (kept open from the first scrape
// that reads it) and is left out when it cannot be read. Collect never fails
// and may run on several threads at once. The allocator figures cover all of
// glibc's arenas; reading them briefly takes each arena's lock. Every figure
// is read at every scrape; a family whose figure has not changed is
// delivered as the one kept, and the build information is made once.
class RuntimeCollector final : public KeptCollector {
 public:
  explicit RuntimeCollector(std::string proc_root = "/proc");

  Result<void> CollectKept(std::vector<std::shared_ptr<const MetricFamily>>& out) const override;

 private:
  ProcFile task_dir_;
  ProcFile self_stat_;
  std::shared_ptr<const MetricFamily> build_info_;
  KeptFigures families_;
};

}  // namespace tz61
