#include "service/metrics/proc_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

// The kernel makes such a file's text anew at every read from offset 0, so a
// kept descriptor is read again with pread; the path walk through /proc/self
// that a fresh open needs is the dearer half of the work.

#include "service/util/text.hpp"

namespace tz61 {
namespace {

// Reads from offset 0 into the buffer; nothing on an error or when the text
// does not fit. A read that returns less than it asked for has reached the
// end (a proc file gives its whole text to one read that has room for it, a
// regular file stops short only at its end), so the usual case is one read:
// a second one at the end's offset would make the kernel build the text anew.
std::optional<std::string_view> ReadAll(int fd, std::span<char> buffer) {
  size_t used = 0;
  while (true) {
    char probe;
    const bool full = used == buffer.size();
    // When the buffer is full the text only fits if the next read finds its end.
    const size_t wanted = full ? 1 : buffer.size() - used;
    const ssize_t n = full ? ::pread(fd, &probe, 1, static_cast<off_t>(used))
                           : ::pread(fd, buffer.data() + used, wanted, static_cast<off_t>(used));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (full && n > 0)) return std::nullopt;
    if (n == 0) return std::string_view(buffer.data(), used);
    used += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < wanted) return std::string_view(buffer.data(), used);
  }
}

}  // namespace

std::optional<std::string_view> ReadSmallFile(const char* path, std::span<char> buffer) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const auto text = ReadAll(fd, buffer);
  ::close(fd);
  return text;
}

ProcFile::ProcFile(std::string path) : path_(std::move(path)) {}

ProcFile::~ProcFile() {
  const int fd = fd_.load();
  if (fd >= 0) ::close(fd);
}

int ProcFile::Open(int flags) const {
  int fd = fd_.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  fd = ::open(path_.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return -1;
  int expected = -1;
  if (!fd_.compare_exchange_strong(expected, fd, std::memory_order_acq_rel)) {
    ::close(fd);  // another thread opened it first
    return expected;
  }
  return fd;
}

std::optional<std::string_view> ProcFile::Read(std::span<char> buffer) const {
  const int fd = Open(O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::lock_guard lock(reading_);
  return ReadAll(fd, buffer);
}

std::optional<struct stat> ProcFile::Stat() const {
  const int fd = Open(O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return st;
}

bool ProcFile::OnProcfs() const {
  const int known = procfs_.load(std::memory_order_relaxed);
  if (known >= 0) return known == 1;
  const int fd = Open(O_RDONLY);
  struct statfs fs {};
  if (fd < 0 || ::fstatfs(fd, &fs) != 0) return false;  // asked again next time
  const bool proc = fs.f_type == PROC_SUPER_MAGIC;
  procfs_.store(proc ? 1 : 0, std::memory_order_relaxed);
  return proc;
}

// For /proc/<pid>/fd a kernel from 6.2 on gives the count as the directory's
// size, which spares reading the entries; elsewhere they are read from the
// directory's start.
std::optional<size_t> ProcFile::CountEntries() const {
  const int fd = Open(O_RDONLY | O_DIRECTORY);
  if (fd < 0) return std::nullopt;
  if (OnProcfs()) {
    // Older kernels give 0; the kept descriptor itself is always open.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_size > 0) return static_cast<size_t>(st.st_size);
  }
  std::lock_guard lock(reading_);
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  alignas(dirent64) char buffer[4096];
  size_t count = 0;
  ssize_t n;
  while ((n = ::getdents64(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") ++count;
      at += entry->d_reclen;
    }
  }
  if (n < 0) return std::nullopt;
  return count;
}

StatFields::StatFields(std::string_view stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return;
  const auto blank = [](char c) { return c == ' ' || c == '\n'; };
  const char* at = stat.data() + close + 1;
  const char* const end = stat.data() + stat.size();
  while (count_ < kMax) {
    while (at != end && blank(*at)) ++at;
    if (at == end) break;
    const char* const start = at;
    while (at != end && !blank(*at)) ++at;
    fields_[count_++] = std::string_view(start, static_cast<size_t>(at - start));
  }
}

std::optional<std::string_view> StatFields::Field(size_t number) const {
  if (number < kFirst || number - kFirst >= count_) return std::nullopt;
  return fields_[number - kFirst];
}

template <class T>
std::optional<T> StatFields::Number(size_t number) const {
  const auto field = Field(number);
  if (!field) return std::nullopt;
  return ParseWhole<T>(*field);
}

template std::optional<uint64_t> StatFields::Number<uint64_t>(size_t) const;
template std::optional<int64_t> StatFields::Number<int64_t>(size_t) const;

}  // namespace tz61
