/*
 * Formats log entries and hands them to a sink, one string per entry. Log and Fatal take the mutex
 * and go through WriteLocked, which drops entries below the level in force, settles on the first
 * written line whether the output is the journal, a terminal or neither, and picks the format from
 * that. Both formatters work on their own copy of the fields, sorted by key. The sink's callbacks
 * run with the mutex held, so they must not log through the same logger.
 */
#include "service/log/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "service/log/log_value.hpp"
#include "service/util/text.hpp"

namespace tz61 {
namespace {

// Indexed by the number of a Level, as are the two tables below and the one in SyslogPriority;
// ParseLevel also turns an index back into a Level. A change to the enum has to be made in all of
// them in the same order.
constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
constexpr std::string_view kTerminalNames[] = {"PANI", "FATA", "ERRO", "WARN", "INFO", "DEBU", "TRAC"};
constexpr int kColours[] = {31, 31, 31, 33, 36, 37, 37};
constexpr size_t kMessageWidth = 44;

// RFC 3339 local time with whole seconds and the zone offset (Z for UTC).
std::string FormatTimestamp(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    // The sign is taken off first so that the division and remainder work on a positive number: an
    // offset of -12600 seconds gives 3 and 210 % 60 = 30, printed as -03:30.
    const long a = offset < 0 ? -offset : offset;
    std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return buf;
}

size_t CodePoints(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte letter counts
  // once.
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void SortFields(std::vector<Field>& fields) {
  // Stable, so fields with the same key stay in the order in which the caller gave them.
  std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.key < b.key; });
}

}  // namespace

Result<Level> ParseLevel(std::string_view text) {
  // Lower-cased as a whole. Of the non-ASCII letters only U+0130 (capital I
  // with dot above) lower-cases to an ASCII letter that a level name holds.
  std::string lower;
  lower.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i).starts_with("\xC4\xB0")) {
      lower += 'i';
      // The letter takes two bytes; this skips the second one.
      ++i;
    } else {
      lower += AsciiLower(text[i]);
    }
  }
  // The table holds only "warning", so the short form needs its own case.
  if (lower == "warn") return Level::Warning;
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (lower == kNames[i]) return static_cast<Level>(i);
  }
  return Fail("not a valid level: \"" + std::string(text) + "\"");
}

std::string_view LevelName(Level level) { return kNames[static_cast<int>(level)]; }

int SyslogPriority(Level level) {
  constexpr int kPriorities[] = {2, 2, 3, 4, 6, 7, 7};
  return kPriorities[static_cast<int>(level)];
}

bool IsJournalStream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  const std::string_view text(journal_stream);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  struct stat st {};
  // Parsed into the very types that fstat fills in, so a number that does not parse as one of them
  // is refused before the descriptor is looked at.
  const auto device = ParseWhole<decltype(st.st_dev)>(text.substr(0, colon));
  const auto inode = ParseWhole<decltype(st.st_ino)>(text.substr(colon + 1));
  if (!device || !inode || ::fstat(fd, &st) != 0) return false;
  return st.st_dev == *device && st.st_ino == *inode;
}

Field::Field(std::string k, double v) : key(std::move(k)), value(FormatFloat(v)) {}
Field::Field(std::string k, Duration v) : key(std::move(k)), value(FormatDuration(v)) {}

Logger::Logger(LogSink sink, const Clock& clock) : sink_(std::move(sink)), clock_(clock), start_(clock.Mono()) {}

void Logger::SetLevel(Level level) {
  std::lock_guard lock(mutex_);
  level_ = level;
}

Level Logger::GetLevel() const {
  std::lock_guard lock(mutex_);
  return level_;
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Field>& fields) {
  std::lock_guard lock(mutex_);
  WriteLocked(level, msg, fields);
}

void Logger::Fatal(std::string_view msg, const std::vector<Field>& fields) {
  // The exit happens under the lock, so no other task's line can follow the
  // fatal one.
  std::lock_guard lock(mutex_);
  WriteLocked(Level::Fatal, msg, fields);
  // Reached also when WriteLocked dropped the line. With no exit callback, or one that returns,
  // Fatal returns to its caller.
  if (sink_.exit) sink_.exit(1);
}

void Logger::WriteLocked(Level level, std::string_view msg, const std::vector<Field>& fields) {
  // A larger number is less severe: at Info (4) a Debug entry (5) stops here, a Warning (3) goes
  // on. A dropped entry does not make the sink's questions below be asked.
  if (static_cast<int>(level) > static_cast<int>(level_)) return;
  // An answer of no is kept as well, since the optional then holds false. The journal has to be
  // settled first: the terminal question reads it, and is not put to the sink when the journal is
  // in use.
  if (!journal_) journal_ = sink_.is_journal && sink_.is_journal();
  if (!terminal_) terminal_ = !*journal_ && sink_.is_terminal && sink_.is_terminal();
  if (*journal_) {
    sink_.write("<" + std::to_string(SyslogPriority(level)) + ">" + FormatPlain(level, msg, fields));
    return;
  }
  const std::string line = *terminal_ ? FormatTerminal(level, msg, fields) : FormatPlain(level, msg, fields);
  sink_.write(line);
}

std::string Logger::FormatPlain(Level level, std::string_view msg, std::vector<Field> fields) const {
  SortFields(fields);
  std::string line = "time=" + QuoteFieldValue(FormatTimestamp(clock_.Wall()));
  line += " level=";
  line += LevelName(level);
  if (!msg.empty()) {
    line += " msg=";
    line += QuoteFieldValue(msg);
  }
  for (const Field& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += QuoteFieldValue(f.value);
  }
  line += '\n';
  return line;
}

std::string Logger::FormatTerminal(Level level, std::string_view msg, std::vector<Field> fields) const {
  SortFields(fields);
  const int colour = kColours[static_cast<int>(level)];
  // Whole seconds since the logger was made, cut off rather than rounded: 2.9 seconds shows as
  // [0002].
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_.Mono() - start_).count();
  std::string message(msg);
  // One trailing line feed is taken off, because the padding and the fields follow on the same
  // line.
  if (!message.empty() && message.back() == '\n') message.pop_back();
  const size_t width = CodePoints(message);
  // Pads by code points, not bytes, so the fields line up: "started" gets 37 spaces. The
  // comparison also keeps the unsigned subtraction from wrapping for longer messages.
  if (width < kMessageWidth) message.append(kMessageWidth - width, ' ');

  char head[64];
  std::snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[%04lld] ", colour,
                std::string(kTerminalNames[static_cast<int>(level)]).c_str(), static_cast<long long>(elapsed));
  std::string line = head;
  line += message;
  line += ' ';
  for (const Field& f : fields) {
    char key[32];
    std::snprintf(key, sizeof key, " \x1b[%dm", colour);
    line += key;
    line += f.key;
    line += "\x1b[0m=";
    line += QuoteFieldValue(f.value);
  }
  line += '\n';
  return line;
}

Logger& DefaultLogger() {
  // Made at the first call, which the language guarantees happens once even with several threads;
  // the elapsed seconds on a terminal count from then.
  static Logger logger(LogSink{
                           [](std::string_view line) {
                             // One write per line keeps lines whole when several tasks log.
                             size_t off = 0;
                             // A write may take only part of the line, so the next one starts
                             // where it ended.
                             while (off < line.size()) {
                               const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
                               if (n <= 0) break;
                               off += static_cast<size_t>(n);
                             }
                           },
                           [] { return ::isatty(STDERR_FILENO) == 1; },
                           [](int status) {
                             // _Exit runs no destructors or atexit handlers and need not flush
                             // stdio, so standard output is flushed by hand first.
                             std::fflush(stdout);
                             std::_Exit(status);
                           },
                           [] { return IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO); },
                       },
                       RealClock());
  return logger;
}

}  // namespace tz61
