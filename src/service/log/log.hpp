#pragma once
// The structured logger shared by every task: a message with key=value
// fields, one whole line per entry on standard error.

#include <chrono>
#include <concepts>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/clock.hpp"
#include "service/util/duration.hpp"
#include "service/util/result.hpp"

namespace tz61 {

// From most to least severe; a line is written when its level is at least as
// severe as the level in force.
enum class Level { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// Level names matched as a whole after lower-casing: panic, fatal, error,
// warn, warning, info, debug, trace. Fails with `not a valid level: "x"`.
Result<Level> ParseLevel(std::string_view text);
std::string_view LevelName(Level level);  // "warning", "info", ...

// One key=value field. The value is kept as text, converted the way the
// log line wants it; quoting happens when the line is written.
struct Field {
  std::string key;
  std::string value;

  Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Field(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Field(std::string k, T v)
      : key(std::move(k)), value(std::to_string(v)) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  Field(std::string k, double v);
  Field(std::string k, Duration v);
  Field(std::string k, const Error& e) : key(std::move(k)), value(e.message) {}
};

// Where lines go and what the logger needs of its surroundings.
struct LogSink {
  std::function<void(std::string_view line)> write;  // a whole line, with its line feed
  std::function<bool()> is_terminal;                 // asked once, at the first line
  std::function<void(int status)> exit;              // after a fatal line
  // Whether the lines go to the systemd journal's stream, asked once at the
  // first line: each line then starts with its syslog priority ("<4>" for a
  // warning, as sd-daemon(3) has it), which the journal takes off and keeps
  // as the entry's priority. Empty means no.
  std::function<bool()> is_journal;
};

// Whether descriptor `fd` is the stream that the journal handed the process:
// `journal_stream` is the JOURNAL_STREAM variable ("device:inode" of that
// stream, in decimal), which systemd sets for a service whose output goes
// to the journal. Null, malformed or another file: no.
bool IsJournalStream(const char* journal_stream, int fd);

// The syslog priority of a level: panic and fatal 2 (critical), error 3,
// warning 4, info 6, debug and trace 7.
int SyslogPriority(Level level);

// Thread-safe: each entry is formatted and written whole under a lock.
class Logger {
 public:
  Logger(LogSink sink, const Clock& clock);

  void SetLevel(Level level);
  Level GetLevel() const;

  void Log(Level level, std::string_view msg, const std::vector<Field>& fields = {});
  void Error(std::string_view msg, const std::vector<Field>& fields = {}) { Log(Level::Error, msg, fields); }
  void Warn(std::string_view msg, const std::vector<Field>& fields = {}) { Log(Level::Warning, msg, fields); }
  void Info(std::string_view msg, const std::vector<Field>& fields = {}) { Log(Level::Info, msg, fields); }
  void Debug(std::string_view msg, const std::vector<Field>& fields = {}) { Log(Level::Debug, msg, fields); }
  // Writes the line if the level admits it, then exits with status 1 (also
  // when the level is panic and the line is left out).
  void Fatal(std::string_view msg, const std::vector<Field>& fields = {});

 private:
  // Writes the entry if the level admits it; the caller holds mutex_.
  void WriteLocked(Level level, std::string_view msg, const std::vector<Field>& fields);
  std::string FormatPlain(Level level, std::string_view msg, std::vector<Field> fields) const;
  std::string FormatTerminal(Level level, std::string_view msg, std::vector<Field> fields) const;

  LogSink sink_;
  const Clock& clock_;
  MonoTime start_;
  mutable std::mutex mutex_;
  Level level_ = Level::Info;
  std::optional<bool> terminal_;
  std::optional<bool> journal_;
};

// The process's logger: standard error, the real clock, std::exit.
Logger& DefaultLogger();

}  // namespace tz61
