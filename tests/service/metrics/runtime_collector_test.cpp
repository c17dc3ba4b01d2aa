/*
 * Checks the gauges that RuntimeCollector reports about its own process: build identity, thread
 * count and heap figures. The tests go through CollectByName, which checks the shape of the
 * families and indexes them by name, and most then read single numbers with Value. The thread
 * tests either start a real thread or point the collector at a made-up proc root, while the heap
 * test compares readings taken before and during one large allocation.
 */
#include "service/metrics/runtime_collector.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace tz61 {
namespace {

// The expectations inside the loop are non-fatal, so one call reports every malformed family by
// name. A repeated name keeps its first family in the map and fails through the false that emplace
// returns.
std::map<std::string, MetricFamily> CollectByName(const RuntimeCollector& collector) {
  auto families = collector.Collect();
  EXPECT_TRUE(families);
  std::map<std::string, MetricFamily> out;
  for (auto& f : *families) {
    EXPECT_FALSE(f.help.empty()) << f.name;
    EXPECT_EQ(f.type, MetricType::Gauge) << f.name;
    EXPECT_EQ(f.series.size(), 1u) << f.name;
    EXPECT_TRUE(f.name.starts_with("tz61_")) << f.name;
    EXPECT_TRUE(out.emplace(f.name, f).second) << "twice: " << f.name;
  }
  return out;
}

double Value(const std::map<std::string, MetricFamily>& m, const std::string& name) {
  const auto it = m.find(name);
  EXPECT_NE(it, m.end()) << name;
  // The -1 avoids dereferencing end() once the missing name has been recorded as a failure.
  return it == m.end() ? -1 : it->second.series.at(0).value;
}

TEST(RuntimeCollector, BuildInfoCarriesVersionRevisionAndCompiler) {
  const auto m = CollectByName(RuntimeCollector());
  const auto& info = m.at("tz61_build_info");
  EXPECT_EQ(info.series[0].value, 1);
  // Fatal, because the lines below index three labels. They also pin the label order, which is
  // alphabetical by name.
  ASSERT_EQ(info.series[0].labels.size(), 3u);
  EXPECT_EQ(info.series[0].labels[0].name, "compiler");
  EXPECT_EQ(info.series[0].labels[0].value, CompilerVersion());
  EXPECT_EQ(info.series[0].labels[1].name, "revision");
  EXPECT_EQ(info.series[0].labels[1].value, ProgramRevision());
  EXPECT_EQ(info.series[0].labels[2].name, "version");
  EXPECT_EQ(info.series[0].labels[2].value, ProgramVersion());
  EXPECT_FALSE(CompilerVersion().empty());
  EXPECT_FALSE(ProgramVersion().empty());
  EXPECT_FALSE(ProgramRevision().empty());
}

TEST(RuntimeCollector, LeavesTheCollectionsFreshnessToItsOwnCollector) {
  EXPECT_EQ(CollectByName(RuntimeCollector()).count("tz61_collection_interval_seconds"), 0u);
}

TEST(RuntimeCollector, ThreadsFollowTheProcess) {
  // A sanitizer may start a thread of its own beside the first one a test
  // starts: let that happen before counting.
  std::thread([] {}).join();
  const RuntimeCollector collector;
  const double before = Value(CollectByName(collector), "tz61_runtime_os_threads");
  EXPECT_GE(before, 1);
  std::promise<void> release;
  // The thread blocks on the future, so it is sure to be alive during the second count.
  std::thread extra([done = release.get_future()]() mutable { done.wait(); });
  EXPECT_EQ(Value(CollectByName(collector), "tz61_runtime_os_threads"), before + 1);
  // Must come before join, which would otherwise wait forever.
  release.set_value();
  extra.join();
}

TEST(RuntimeCollector, ThreadsLeftOutWithoutStatus) {
  // With no stat file under the root only the thread gauge drops out; build and heap figures do
  // not depend on it.
  const auto m = CollectByName(RuntimeCollector("/nonexistent-proc-root"));
  EXPECT_EQ(m.count("tz61_runtime_os_threads"), 0u);
  EXPECT_EQ(m.count("tz61_build_info"), 1u);
  EXPECT_EQ(m.count("tz61_runtime_heap_in_use_bytes"), 1u);
}

TEST(RuntimeCollector, ThreadsComeFromTheStatLine) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto root = std::filesystem::temp_directory_path() / ("tz61-runtime-" + std::to_string(getpid()));
  std::filesystem::create_directories(root / "self");
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // next Collect reads it.
  const auto write = [&](const std::string& text) { std::ofstream(root / "self" / "stat", std::ios::trunc) << text; };
  // Field 20 (num_threads) is 7; a command name with blanks and parentheses
  // does not shift it.
  write("4242 (a ) b) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 125 0 0 20 0 7 0 123456 104857600 2560\n");
  // Outside a proc file system the link count of a task directory says
  // nothing (btrfs keeps 1 for every directory): not used.
  std::filesystem::create_directories(root / "self" / "task" / "1");
  // Two task entries against a stat value of 7 show which source was used.
  std::filesystem::create_directories(root / "self" / "task" / "2");
  // One collector serves all three stat lines, which shows that the file is read again on each
  // Collect.
  const RuntimeCollector collector(root.string());
  EXPECT_EQ(Value(CollectByName(collector), "tz61_runtime_os_threads"), 7);
  write("4242 (x) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 125 0 0 20 0 12 0 123456 104857600 2560\n");
  EXPECT_EQ(Value(CollectByName(collector), "tz61_runtime_os_threads"), 12);
  write("4242 (x) S 1 4242 4242 0 -1 4194560 1000 0 0 0 250 125 0 0 20 0\n");  // cut before field 20
  // A short line leaves the family out instead of reporting zero.
  EXPECT_EQ(CollectByName(collector).count("tz61_runtime_os_threads"), 0u);
  std::filesystem::remove_all(root);
}

// Volatile makes each store of the pointer count, so the compiler cannot drop the malloc and free
// pair as unused.
void* volatile g_keep = nullptr;

TEST(RuntimeCollector, HeapFiguresSeeALargeAllocation) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's, whose figures then stay 0";
#endif
  const RuntimeCollector collector;
  const auto before = CollectByName(collector);
  // 64 << 20 is 67108864 bytes. glibc serves a block this large by its own mmap, so the mapped
  // figure has to rise by at least that much.
  constexpr size_t kSize = 64 << 20;  // above the mmap threshold
  g_keep = std::malloc(kSize);
  ASSERT_NE(g_keep, nullptr);
  const auto during = CollectByName(collector);
  std::free(g_keep);
  g_keep = nullptr;
  // The in-use figure must rise as well, so it has to include mapped blocks and not just the
  // arena.
  EXPECT_GE(Value(during, "tz61_runtime_heap_mapped_bytes"), Value(before, "tz61_runtime_heap_mapped_bytes") + kSize);
  EXPECT_GE(Value(during, "tz61_runtime_heap_in_use_bytes"), Value(before, "tz61_runtime_heap_in_use_bytes") + kSize);
  EXPECT_GT(Value(during, "tz61_runtime_heap_arena_bytes"), 0);
  EXPECT_GE(Value(during, "tz61_runtime_heap_free_bytes"), 0);
  EXPECT_GE(Value(during, "tz61_runtime_heap_releasable_bytes"), 0);
}

}  // namespace
}  // namespace tz61
