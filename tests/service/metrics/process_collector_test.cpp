#include "service/metrics/process_collector.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tz61 {
namespace {

namespace fs = std::filesystem;

// Family name -> its one value, and the type of each.
struct Collected {
  std::map<std::string, double> values;
  std::map<std::string, MetricType> types;
  std::map<std::string, std::string> helps;
};

// The family name is enough as a key because each family must hold exactly one series without
// labels; both are checked here at every scrape, whatever the calling test is about.
Collected CollectFrom(const ProcessCollector& collector) {
  auto families = collector.Collect();
  EXPECT_TRUE(families);
  Collected out;
  for (const auto& f : *families) {
    EXPECT_EQ(f.series.size(), 1u) << f.name;
    EXPECT_TRUE(f.series[0].labels.empty()) << f.name;
    out.types[f.name] = f.type;
    out.helps[f.name] = f.help;
    out.values[f.name] = f.series[0].value;
  }
  return out;
}

// An unlimited resource is expected as the largest 64-bit value turned into a double, which rounds
// to 18446744073709551616. The callers compare for equality, so the collector has to arrive at the
// very same double.
double SoftLimit(int resource) {
  rlimit limit{};
  EXPECT_EQ(getrlimit(resource, &limit), 0);
  return limit.rlim_cur == RLIM_INFINITY ? static_cast<double>(std::numeric_limits<uint64_t>::max())
                                         : static_cast<double>(limit.rlim_cur);
}

TEST(ProcessCollector, RealProcHasAllSevenWithSaneValues) {
  const ProcessCollector collector;
  const Collected c = CollectFrom(collector);

  const std::map<std::string, std::pair<MetricType, std::string>> want = {
      {"process_cpu_seconds_total", {MetricType::Counter, "Total user and system CPU time spent in seconds."}},
      {"process_open_fds", {MetricType::Gauge, "Number of open file descriptors."}},
      {"process_max_fds", {MetricType::Gauge, "Maximum number of open file descriptors."}},
      {"process_virtual_memory_bytes", {MetricType::Gauge, "Virtual memory size in bytes."}},
      {"process_virtual_memory_max_bytes", {MetricType::Gauge, "Maximum amount of virtual memory available in bytes."}},
      {"process_resident_memory_bytes", {MetricType::Gauge, "Resident memory size in bytes."}},
      {"process_start_time_seconds", {MetricType::Gauge, "Start time of the process since unix epoch in seconds."}},
  };
  // Equal sizes, together with each wanted name being found below, prove that there is no eighth
  // family.
  ASSERT_EQ(c.values.size(), want.size());
  for (const auto& [name, type_help] : want) {
    // Stops the test here, since at() on a missing name would throw.
    ASSERT_TRUE(c.values.count(name)) << name;
    EXPECT_EQ(c.types.at(name), type_help.first) << name;
    EXPECT_EQ(c.helps.at(name), type_help.second) << name;
  }

  EXPECT_GE(c.values.at("process_cpu_seconds_total"), 0);
  EXPECT_LT(c.values.at("process_cpu_seconds_total"), 3600);
  EXPECT_GE(c.values.at("process_open_fds"), 3);  // stdin, stdout, stderr at least
  // Both limits are compared with what getrlimit says in this same process, so the test holds
  // under whatever limits the machine sets.
  EXPECT_EQ(c.values.at("process_max_fds"), SoftLimit(RLIMIT_NOFILE));
  EXPECT_EQ(c.values.at("process_virtual_memory_max_bytes"), SoftLimit(RLIMIT_AS));
  EXPECT_GT(c.values.at("process_resident_memory_bytes"), 0);
  EXPECT_LT(c.values.at("process_resident_memory_bytes"), c.values.at("process_virtual_memory_bytes"));
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The test process started moments ago; allow for the 1/100 s tick and a
  // boot time that is rounded down to the second.
  EXPECT_LE(c.values.at("process_start_time_seconds"), now + 1);
  // The lower bound catches a start time that lacks the boot time or is in the wrong unit: seconds
  // since boot alone would lie far below it.
  EXPECT_GT(c.values.at("process_start_time_seconds"), now - 600);

  // An extra descriptor shows in the next scrape.
  FILE* extra = std::fopen("/proc/self/stat", "r");
  // Which file is opened does not matter, only that it stays open until the scrape below has
  // counted it.
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(CollectFrom(collector).values.at("process_open_fds"), c.values.at("process_open_fds") + 1);
  std::fclose(extra);
}

// utime + stime and vsize (fields 14, 15 and 23) of this process's stat line,
// and VmRSS of its status in KiB: the resident size summed over the CPUs,
// which statm gives too, while the stat line's rss may lag behind by what the
// CPUs have not yet added up.
std::array<uint64_t, 3> OwnFigures() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::vector<uint64_t> numbers;  // from field 3 on; the state letter counts as 0
  std::string field;
  while (fields >> field) numbers.push_back(std::strtoull(field.c_str(), nullptr, 10));
  EXPECT_GE(numbers.size(), 21u);
  if (numbers.size() < 21) return {};
  std::ifstream status("/proc/self/status");
  uint64_t rss_kib = 0;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) rss_kib = std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return {numbers[14 - 3] + numbers[15 - 3], numbers[23 - 3], rss_kib};
}

// On the real /proc the CPU time and the two sizes come from times() and
// statm, not from the stat line: they must be the same figures all the same,
// between what the kernel tells just before and just after the scrape (the
// sizes move while a sanitizer's allocator maps memory).
TEST(ProcessCollector, RealProcFiguresAreTheKernelsOwn) {
  const ProcessCollector collector;
  CollectFrom(collector);  // the first scrape opens what it keeps open
  const auto before = OwnFigures();
  const Collected c = CollectFrom(collector);
  const auto after = OwnFigures();
  const auto between = [](double value, uint64_t low, uint64_t high, double unit) {
    return value >= static_cast<double>(std::min(low, high)) * unit &&
           value <= static_cast<double>(std::max(low, high)) * unit;
  };
  EXPECT_TRUE(between(c.values.at("process_cpu_seconds_total"), before[0], after[0], 0.01))
      << c.values.at("process_cpu_seconds_total") << " " << before[0] << " " << after[0];
  EXPECT_TRUE(between(c.values.at("process_virtual_memory_bytes"), before[1], after[1], 1))
      << c.values.at("process_virtual_memory_bytes") << " " << before[1] << " " << after[1];
  EXPECT_TRUE(between(c.values.at("process_resident_memory_bytes"), before[2], after[2], 1024))
      << c.values.at("process_resident_memory_bytes") << " " << before[2] << " " << after[2];
}

// A /proc tree of our own, removed at the end.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "tz61-fakeproc-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
    // Write opens files but makes no directories, so self has to exist before a test writes
    // self/stat.
    fs::create_directories(root_ / "self");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Replaces the file's former text. The stream closes when the function returns, so the text is
  // on file before a collector reads it.
  void Write(const std::string& relative, const std::string& text) {
    std::ofstream out(root_ / relative, std::ios::binary);
    out << text;
  }
  // Makes the entries 0 to n-1 and removes none: after MakeFds(3), MakeFds(4) adds one entry,
  // while a smaller number would change nothing.
  void MakeFds(int n) {
    fs::create_directories(root_ / "self" / "fd");
    for (int i = 0; i < n; ++i) Write("self/fd/" + std::to_string(i), "");
  }
  // A new collector for each call, so no start time kept from an earlier scrape can show up in the
  // result.
  Collected Collect() { return CollectFrom(ProcessCollector(root_.string())); }

  fs::path root_;
};

// Fields 3..52 of proc(5); utime 14, stime 15, starttime 22, vsize 23, rss 24.
std::string StatLine(const std::string& comm) {
  // The command name goes in unescaped between the parentheses, so a name with a parenthesis of
  // its own tests where the fields start. Of the numbers, 250 and 125 are the CPU ticks, 123456
  // the start tick, 104857600 the virtual size in bytes and 2560 the resident size in pages.
  return "4242 (" + comm +
         ") S 1 4242 4242 0 -1 4194560 1000 0 0 0 "
         "250 125 0 0 20 0 3 0 123456 104857600 2560 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 "
         "2 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
}

TEST_F(FakeProc, ComputesValuesFromTheTree) {
  // A command name with blanks and parentheses must not shift the fields.
  Write("self/stat", StatLine("odd ) (name"));
  // The btime line stands between others, so it has to be found by its name and not by its
  // position.
  Write("stat", "cpu  1 2 3 4\nintr 5\nbtime 1700000000\nprocesses 10\n");
  MakeFds(5);
  const Collected c = Collect();
  EXPECT_DOUBLE_EQ(c.values.at("process_cpu_seconds_total"), 3.75);  // (250 + 125) / 100
  EXPECT_EQ(c.values.at("process_virtual_memory_bytes"), 104857600);
  // The resident size is counted in pages, so the expected bytes depend on the page size of the
  // machine running the test; the virtual size above is in bytes already.
  EXPECT_EQ(c.values.at("process_resident_memory_bytes"), 2560.0 * static_cast<double>(sysconf(_SC_PAGESIZE)));
  EXPECT_DOUBLE_EQ(c.values.at("process_start_time_seconds"), 1700001234.56);  // btime + 123456 / 100
  EXPECT_EQ(c.values.at("process_open_fds"), 5);
  // Five values come from the tree. The other two are the limits, which are delivered although the
  // tree holds nothing about them.
  EXPECT_EQ(c.values.size(), 7u);
}

TEST_F(FakeProc, UnreadableValuesAreLeftOut) {
  struct Case {
    const char* what;
    std::optional<std::string> self_stat;  // nullopt: file missing
    std::optional<std::string> stat;
    bool fd_dir;
    std::vector<std::string> present;
  };
  const std::string good = StatLine("tz61");
  const std::string btime = "btime 1700000000\n";
  const std::vector<std::string> limits = {"process_max_fds", "process_virtual_memory_max_bytes"};
  // Adds the two limits to a case's names, since they are expected even from an empty tree.
  const auto with = [&](std::vector<std::string> names) {
    names.insert(names.end(), limits.begin(), limits.end());
    return names;
  };
  // A value goes missing alone, without taking its neighbours along. In the garbage case utime is
  // "abc", so the CPU time is left out although stime is a good 12; the start tick "9x" and the
  // resident size "--" fail too, but the virtual size 100 between them is still delivered. The cut
  // line ends after field 15, which is just enough for the CPU time.
  const Case cases[] = {
      {"empty tree", std::nullopt, std::nullopt, false, with({})},
      {"no boot time", good, "cpu 1 2 3\n", true,
       with({"process_cpu_seconds_total", "process_open_fds", "process_virtual_memory_bytes",
             "process_resident_memory_bytes"})},
      {"stat cut after stime", good.substr(0, good.find(" 0 0 20")), btime, false, with({"process_cpu_seconds_total"})},
      {"stat without parentheses", "4242 tz61 S 1 2 3", btime, true, with({"process_open_fds"})},
      {"garbage numbers", "1 (x) S 1 1 1 0 -1 0 0 0 0 0 abc 12 0 0 20 0 1 0 9x 100 -- 0\n", "btime 17e8\n", true,
       with({"process_open_fds", "process_virtual_memory_bytes"})},
      {"empty files", "", "", true, with({"process_open_fds"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from an empty tree; a file left by the case before would supply values this
    // one expects to be missing.
    fs::remove_all(root_);
    fs::create_directories(root_ / "self");
    if (c.self_stat) Write("self/stat", *c.self_stat);
    if (c.stat) Write("stat", *c.stat);
    if (c.fd_dir) MakeFds(2);
    const Collected got = Collect();
    std::vector<std::string> names;
    // The map hands out its names in sorted order, which is why the wanted names are sorted before
    // the comparison.
    for (const auto& [name, value] : got.values) names.push_back(name);
    std::vector<std::string> want = c.present;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
  }
}

TEST_F(FakeProc, BootAndStartTimeAreReadOnceTheRestAtEveryScrape) {
  const std::string line = StatLine("tz61");
  Write("stat", "btime 1700000000\n");
  // One collector serves both scrapes below; the Collect of the fixture would forget the start
  // time in between.
  const ProcessCollector collector(root_.string());
  // No stat line at the first scrape: the start time is computed at the next.
  EXPECT_EQ(CollectFrom(collector).values.count("process_start_time_seconds"), 0u);
  Write("self/stat", line);
  MakeFds(3);
  const Collected first = CollectFrom(collector);
  EXPECT_DOUBLE_EQ(first.values.at("process_start_time_seconds"), 1700001234.56);
  EXPECT_EQ(first.values.at("process_open_fds"), 3);

  // A later boot time, start tick, CPU time and descriptor count: only the
  // last two show.
  Write("stat", "btime 1800000000\n");
  std::string later = line;
  // Each replacement is as long as the text it replaces, 9 and 8 characters with the blanks, and
  // keeps the number of fields. The blanks in the search text make sure that a whole field is
  // matched.
  later.replace(later.find(" 250 125 "), 9, " 350 125 ");
  later.replace(later.find(" 123456 "), 8, " 999999 ");
  Write("self/stat", later);
  MakeFds(4);
  const Collected second = CollectFrom(collector);
  EXPECT_DOUBLE_EQ(second.values.at("process_start_time_seconds"), 1700001234.56);
  // The new ticks give (350 + 125) / 100, while the start time above still rests on the old boot
  // time and tick.
  EXPECT_DOUBLE_EQ(second.values.at("process_cpu_seconds_total"), 4.75);
  EXPECT_EQ(second.values.at("process_open_fds"), 4);
  // A collector made now reads the new boot time.
  EXPECT_DOUBLE_EQ(Collect().values.at("process_start_time_seconds"), 1800009999.99);
}

TEST_F(FakeProc, DirectoriesWhereFilesShouldBeAreHarmless) {
  // Each path exists but is of the wrong kind: directories in place of the two stat files, and a
  // plain file in place of the descriptor directory.
  fs::create_directories(root_ / "self" / "stat");
  fs::create_directories(root_ / "stat");
  Write("self/fd", "not a directory");
  const Collected c = Collect();
  EXPECT_EQ(c.values.size(), 2u);  // only the two limits
}

}  // namespace
}  // namespace tz61
