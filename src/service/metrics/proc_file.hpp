#pragma once
// Reading the kernel's small process-information files under /proc at scrape
// time, into the caller's buffer and without allocating.

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tz61 {

// The whole file read into `buffer`; nothing when it cannot be opened or read
// (a directory, say) or does not fit into the buffer.
std::optional<std::string_view> ReadSmallFile(const char* path, std::span<char> buffer);

// A file or directory opened at the first read that finds it and then kept
// open (one descriptor of the process) until the object goes. Each read sees
// the text as the kernel makes it at that moment. Every method may run on
// several threads at once.
class ProcFile {
 public:
  explicit ProcFile(std::string path);
  ~ProcFile();
  ProcFile(const ProcFile&) = delete;
  ProcFile& operator=(const ProcFile&) = delete;

  // The file's text from offset 0 (pread), as ReadSmallFile reads it.
  std::optional<std::string_view> Read(std::span<char> buffer) const;

  // The number of the directory's entries but "." and "..".
  std::optional<size_t> CountEntries() const;

  // fstat of the kept file or directory.
  std::optional<struct stat> Stat() const;

  // True when the kept file lies in a proc file system (not a fake tree).
  bool OnProcfs() const;

 private:
  int Open(int flags) const;  // the descriptor, opened now if need be; -1 if it cannot be

  std::string path_;
  mutable std::atomic<int> fd_{-1};
  mutable std::atomic<int> procfs_{-1};  // -1 not known yet, else 0 or 1
  mutable std::mutex reading_;           // one read at a time: the open file's position is shared
};

// The fields of a /proc/<pid>/stat text, split at blanks after the command
// name, which is in parentheses and may itself hold blanks and parentheses.
class StatFields {
 public:
  explicit StatFields(std::string_view stat);

  // Field `number` as proc(5) counts them (3 is the state, 14 utime, ...);
  // nothing for the command name and before it, and past the end.
  std::optional<std::string_view> Field(size_t number) const;

  // The field as a whole number (T is uint64_t or int64_t); nothing when
  // absent or not a number throughout.
  template <class T>
  std::optional<T> Number(size_t number) const;

 private:
  static constexpr size_t kFirst = 3;
  static constexpr size_t kMax = 64;  // proc(5) lists 52
  std::string_view fields_[kMax];
  size_t count_ = 0;
};

}  // namespace tz61
