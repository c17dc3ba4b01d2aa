/*
 * Delivers run-time figures as metric families that are kept between scrapes. The constructor
 * fixes the file paths, the build information and the names of the figures; each CollectKept call
 * then appends the build information, takes one reading of the allocator and one of the thread
 * count, and passes them to families_ as a row of values without names. Values and names are
 * therefore tied by position alone.
 */
#include "service/metrics/runtime_collector.hpp"

#include <malloc.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "service/metrics/proc_file.hpp"

namespace tz61 {
namespace {

// The build may pass -DTZ61_VERSION="x.y.z" and -DTZ61_REVISION="<sha>".
#ifdef TZ61_VERSION
constexpr std::string_view kVersion = TZ61_VERSION;
#else
constexpr std::string_view kVersion = "unknown";
#endif
#ifdef TZ61_REVISION
constexpr std::string_view kRevision = TZ61_REVISION;
#else
constexpr std::string_view kRevision = "unknown";
#endif

#if defined(__clang__)
// Tested before __GNUC__, because clang defines that macro too and would otherwise be reported as
// gcc.
constexpr std::string_view kCompiler = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr std::string_view kCompiler = "gcc " __VERSION__;
#else
constexpr std::string_view kCompiler = "unknown";
#endif

// The link count of <root>/self/task less 2 (the kernel counts one link per
// thread there) when that directory lies in a proc file system, else
// num_threads (field 20 of proc(5)) of <root>/self/stat.
std::optional<double> OsThreads(const ProcFile& task_dir, const ProcFile& self_stat) {
  if (task_dir.OnProcfs()) {
    // With 7 links the result is 5 threads. A failed Stat, or a count of 2 or less, which would
    // give no threads at all, falls through to the stat file.
    if (const auto st = task_dir.Stat(); st && st->st_nlink > 2) return static_cast<double>(st->st_nlink - 2);
  }
  char buffer[2048];
  const auto stat = self_stat.Read(buffer);
  // An empty result, not 0, marks the count as unknown.
  if (!stat) return std::nullopt;
  const auto threads = StatFields(*stat).Number<uint64_t>(20);
  if (!threads) return std::nullopt;
  return static_cast<double>(*threads);
}

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run.
std::string_view ProgramVersion() { return kVersion; }

std::string_view ProgramRevision() { return kRevision; }

std::string_view CompilerVersion() { return kCompiler; }

RuntimeCollector::RuntimeCollector(std::string proc_root)
    : task_dir_(proc_root + "/self/task"),
      self_stat_(proc_root + "/self/stat"),
      build_info_(std::make_shared<const MetricFamily>(
          SingleSeriesFamily("tz61_build_info",
                             "A metric with a constant '1' value labelled by the program's version, the commit it "
                             "was built from and the compiler that built it.",
                             MetricType::Gauge, 1,
                             {{"compiler", std::string(kCompiler)},
                              {"revision", std::string(kRevision)},
                              {"version", std::string(kVersion)}}))),
      // In name order, which the scrape's sort then finds as it is.
      families_({
          {"tz61_runtime_heap_arena_bytes", "Bytes the memory allocator obtained from the system for its heap arenas."},
          {"tz61_runtime_heap_free_bytes",
           "Bytes in free blocks of the heap arenas that the allocator keeps for reuse."},
          {"tz61_runtime_heap_in_use_bytes", "Bytes in allocated blocks not yet freed, mapped blocks included."},
          {"tz61_runtime_heap_mapped_bytes",
           "Bytes the memory allocator holds in blocks mapped from the system one by one."},
          {"tz61_runtime_heap_releasable_bytes",
           "Bytes at the top of the main heap arena that the allocator could return to the system."},
          {"tz61_runtime_os_threads", "Number of operating-system threads of the process."},
      }) {}

Result<void> RuntimeCollector::CollectKept(std::vector<std::shared_ptr<const MetricFamily>>& out) const {
  out.push_back(build_info_);
  // One call fills all the heap figures. The fields of mallinfo2 are size_t, where those of the
  // older mallinfo are int and wrap on large heaps.
  const struct mallinfo2 heap = mallinfo2();
  const auto bytes = [](size_t n) { return std::optional<double>(static_cast<double>(n)); };
  // Same order as the list given to families_ in the constructor: a figure added or moved here
  // must be added or moved there. uordblks covers arena blocks only, so hblkhd is added for the
  // in-use figure: 3000 bytes in arenas and 1000 mapped give 4000.
  const std::optional<double> values[] = {
      bytes(heap.arena),  bytes(heap.fordblks), bytes(heap.uordblks + heap.hblkhd),
      bytes(heap.hblkhd), bytes(heap.keepcost), OsThreads(task_dir_, self_stat_),
  };
  families_.Deliver(values, out);
  return {};
}

}  // namespace tz61
