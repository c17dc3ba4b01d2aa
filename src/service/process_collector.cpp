/*
 * Turns the kernel's process files and two resource limits into metric families with one value
 * each. Collect splits the stat text once and picks fields from it by their proc(5) number, while
 * the other sources are read by a helper each. Helpers report a failure as nullopt, and Add drops
 * such a value, so a missing source costs only the metrics derived from it. The root path is the
 * sole state kept between calls.
 */
#include "service/process_collector.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>

namespace tz61 {
namespace {

// Reads to the end of the stream instead of asking for a size, since files under /proc report a
// size of zero. An empty file gives an empty string: the insertion then marks text as failed, not
// in.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The whole text must be the number: "12 kB", an empty text, a minus sign for an unsigned T and a
// value out of T's range all give nullopt.
template <class T>
std::optional<T> ParseNumber(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The fields of /proc/self/stat after the command name, which is in
// parentheses and may itself hold blanks and parentheses: element 0 is field
// 3 (state) of proc(5).
std::vector<std::string_view> StatFields(std::string_view stat) {
  std::vector<std::string_view> fields;
  // Searches from the end because the name may hold a parenthesis: "7 (a) b) S 1" yields "S" and
  // "1". The views point into the caller's text, which must outlive them.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  while (true) {
    const size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return fields;
}

template <class T>
std::optional<T> StatField(const std::vector<std::string_view>& fields, size_t number) {
  // Field 14 is element 11. A number below 3 wraps to a huge index and so also ends as nullopt.
  const size_t index = number - 3;
  if (index >= fields.size()) return std::nullopt;
  return ParseNumber<T>(fields[index]);
}

std::optional<uint64_t> BootTime(const std::string& root) {
  const auto stat = ReadFile(root + "/stat");
  if (!stat) return std::nullopt;
  std::string_view rest = *stat;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    // A last line without a newline has end equal to the size, so the step past the newline is
    // capped there.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.starts_with("btime ")) return ParseNumber<uint64_t>(line.substr(6));
  }
  return std::nullopt;
}

std::optional<double> OpenFds(const std::string& root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(root + "/self/fd", ec);
  if (ec) return std::nullopt;
  double count = 0;
  // The increment that takes an error code does not throw. On an error it turns the iterator into
  // the end one, so the check after the loop is what catches it. With the real /proc the count
  // includes the descriptor this iteration holds open.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    ++count;
  }
  if (ec) return std::nullopt;
  return count;
}

// The soft limit; no limit counts as 2^64 - 1.
std::optional<double> SoftLimit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<double>(std::numeric_limits<uint64_t>::max());
  return static_cast<double>(limit.rlim_cur);
}

void Add(std::vector<prometheus::MetricFamily>& out, const char* name, const char* help,
         prometheus::MetricType type, std::optional<double> value) {
  if (!value) return;
  prometheus::MetricFamily family{name, help, type, {}};
  prometheus::ClientMetric metric;
  // The value goes into the member that matches the type, as that is the one a serializer reads.
  if (type == prometheus::MetricType::Counter) {
    metric.counter.value = *value;
  } else {
    metric.gauge.value = *value;
  }
  family.metric.push_back(metric);
  out.push_back(std::move(family));
}

}  // namespace

ProcessCollector::ProcessCollector(std::string proc_root) : proc_root_(std::move(proc_root)) {}

Result<std::vector<prometheus::MetricFamily>> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<std::string_view> fields;
  const auto stat = ReadFile(proc_root_ + "/self/stat");
  // If the file could not be read, fields stays empty and each lookup below gives nullopt.
  if (stat) fields = StatFields(*stat);

  std::optional<double> cpu;
  const auto utime = StatField<uint64_t>(fields, 14);
  const auto stime = StatField<uint64_t>(fields, 15);
  // Both parts are required, since a sum lacking one could make the counter fall between scrapes.
  // For example, 250 and 50 ticks give 3 seconds.
  if (utime && stime) cpu = static_cast<double>(*utime + *stime) / kTicksPerSecond;

  std::optional<double> vsize;
  if (const auto v = StatField<uint64_t>(fields, 23)) vsize = static_cast<double>(*v);

  std::optional<double> rss;
  const long page_size = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure, which must not become a factor. 1000 pages of 4096 bytes give
  // 4096000.
  if (const auto pages = StatField<int64_t>(fields, 24); pages && page_size > 0) {
    rss = static_cast<double>(*pages) * static_cast<double>(page_size);
  }

  std::optional<double> start;
  if (const auto ticks = StatField<uint64_t>(fields, 22)) {
    if (const auto btime = BootTime(proc_root_)) {
      // The ticks count from boot, so the boot time is added: 1700000000 and 12345 ticks give
      // 1700000123.45.
      start = static_cast<double>(*btime) + static_cast<double>(*ticks) / kTicksPerSecond;
    }
  }

  std::vector<prometheus::MetricFamily> out;
  Add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter,
      cpu);
  Add(out, "process_open_fds", "Number of open file descriptors.", MetricType::Gauge, OpenFds(proc_root_));
  Add(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
      SoftLimit(RLIMIT_NOFILE));
  Add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, vsize);
  Add(out, "process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
      MetricType::Gauge, SoftLimit(RLIMIT_AS));
  Add(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, rss);
  Add(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
      MetricType::Gauge, start);
  return out;
}

}  // namespace tz61
