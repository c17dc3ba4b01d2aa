#include "service/metrics/process_collector.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/times.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "service/metrics/proc_file.hpp"
#include "service/util/text.hpp"

namespace tz61 {
namespace {

// The btime line of <root>/stat, whose length grows with the CPUs and
// interrupts of the machine; read once, so a string is fine.
std::optional<uint64_t> BootTime(const std::string& root) {
  const int fd = ::open((root + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (n < 0) return std::nullopt;
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.starts_with("btime ")) return ParseWhole<uint64_t>(line.substr(6));
  }
  return std::nullopt;
}

// The first two fields of a statm text ("size resident shared text lib data
// dt", in pages): the address space's size and the resident pages.
std::pair<std::optional<uint64_t>, std::optional<uint64_t>> StatmPages(std::string_view text) {
  const size_t first = text.find(' ');
  if (first == std::string_view::npos) return {};
  const size_t second = text.find_first_of(" \n", first + 1);
  if (second == std::string_view::npos) return {};
  return {ParseWhole<uint64_t>(text.substr(0, first)),
          ParseWhole<uint64_t>(text.substr(first + 1, second - first - 1))};
}

// The soft limit; no limit counts as 2^64 - 1.
std::optional<double> SoftLimit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<double>(std::numeric_limits<uint64_t>::max());
  return static_cast<double>(limit.rlim_cur);
}

}  // namespace

// What never changes is read once: the boot time (btime of <root>/stat) and
// the page size when the collector is made, the start time at the first
// scrape that can compute it. The two limits come from getrlimit.
ProcessCollector::ProcessCollector(std::string proc_root)
    : self_stat_path_(proc_root + "/self/stat"),
      self_stat_(self_stat_path_),
      self_statm_(proc_root + "/self/statm"),
      fd_dir_(proc_root + "/self/fd"),
      families_({
          {"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter},
          {"process_open_fds", "Number of open file descriptors.", MetricType::Gauge},
          {"process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge},
          {"process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge},
          {"process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
           MetricType::Gauge},
          {"process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge},
          {"process_start_time_seconds", "Start time of the process since unix epoch in seconds.", MetricType::Gauge},
      }),
      boot_time_(BootTime(proc_root)),
      start_time_(std::numeric_limits<double>::quiet_NaN()) {
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size > 0) page_size_ = static_cast<double>(page_size);
}

Result<void> ProcessCollector::CollectKept(std::vector<std::shared_ptr<const MetricFamily>>& out) const {
  char buffer[2048];  // the stat line is a few hundred bytes; the command name at most 64
  std::optional<double> cpu;
  std::optional<double> vsize;
  std::optional<double> rss;
  const bool known_start = !std::isnan(start_time_.load(std::memory_order_relaxed));
  std::optional<std::string_view> stat;
  if (self_statm_.OnProcfs()) {
    if (tms times_now{}; ::times(&times_now) != static_cast<clock_t>(-1)) {
      cpu = static_cast<double>(times_now.tms_utime + times_now.tms_stime) / kTicksPerSecond;
    }
    if (const auto statm = self_statm_.Read(buffer); statm && page_size_ > 0) {
      const auto [size, resident] = StatmPages(*statm);
      if (size) vsize = static_cast<double>(*size) * page_size_;
      if (resident) rss = static_cast<double>(*resident) * page_size_;
    }
    if (!known_start) stat = ReadSmallFile(self_stat_path_.c_str(), buffer);
  } else {
    stat = self_stat_.Read(buffer);
    const StatFields fields(stat.value_or(std::string_view()));
    const auto utime = fields.Number<uint64_t>(14);
    const auto stime = fields.Number<uint64_t>(15);
    if (utime && stime) cpu = static_cast<double>(*utime + *stime) / kTicksPerSecond;
    if (const auto v = fields.Number<uint64_t>(23)) vsize = static_cast<double>(*v);
    if (const auto pages = fields.Number<int64_t>(24); pages && page_size_ > 0) {
      rss = static_cast<double>(*pages) * page_size_;
    }
  }

  std::optional<double> start;
  if (known_start) {
    start = start_time_.load(std::memory_order_relaxed);
  } else if (const auto ticks = StatFields(stat.value_or(std::string_view())).Number<uint64_t>(22);
             ticks && boot_time_) {
    start = static_cast<double>(*boot_time_) + static_cast<double>(*ticks) / kTicksPerSecond;
    start_time_.store(*start, std::memory_order_relaxed);
  }

  std::optional<double> fds;
  if (const auto entries = fd_dir_.CountEntries()) fds = static_cast<double>(*entries);
  const std::optional<double> values[] = {cpu, fds, SoftLimit(RLIMIT_NOFILE), vsize, SoftLimit(RLIMIT_AS), rss, start};
  families_.Deliver(values, out);
  return {};
}

}  // namespace tz61
