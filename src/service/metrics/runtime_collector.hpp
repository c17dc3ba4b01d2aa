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
//
// and, given the collection loop's record, the freshness of the collection:
//
//   tz61_collection_duration_seconds                   the last completed round, 0 before the first
//   tz61_collection_last_completion_timestamp_seconds  its end as Unix time, 0 before the first
//   tz61_collection_interval_seconds                   the refresh interval

#include <memory>
#include <string>
#include <vector>

#include "service/metrics/collection_record.hpp"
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
// glibc's arenas; reading them briefly takes each arena's lock.
class RuntimeCollector final : public Collector {
 public:
  explicit RuntimeCollector(std::string proc_root = "/proc",
                            std::shared_ptr<const CollectionRecord> collection = nullptr);

  Result<std::vector<MetricFamily>> Collect() const override;

 private:
  ProcFile task_dir_;
  ProcFile self_stat_;
  std::shared_ptr<const CollectionRecord> collection_;
};

}  // namespace tz61
