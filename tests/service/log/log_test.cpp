/*
 * Pins down the logger's output byte for byte, along with its level filter, its exit on a fatal
 * error and the parsing of level names. A test drives a logger whose sink is a set of callbacks,
 * either wrapped in CapturedLog or built by hand, and compares the lines that come out with
 * literal text. Three layouts are covered: plain key=value lines, coloured terminal lines, and
 * plain lines with a syslog priority for the journal. Plain lines print local time, so tests that
 * compare their stamps fix both the clock and TZ first. The threaded tests check that lines stay
 * whole and that nothing is written during the exit call.
 */
#include "service/log/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace tz61 {
namespace {

using testing::CapturedLog;
using testing::ManualClock;

// 1'800'000'000 s after the epoch: 2027-01-15T08:00:00Z.
const WallTime kWall{std::chrono::seconds(1'800'000'000)};

// Sets TZ for the lifetime of the object and restores it after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied into a string because getenv returns a pointer into the environment,
    // which the setenv below may invalidate.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // A TZ that was unset is removed again rather than set to an empty string, since the two can
  // mean different zones. The closing tzset makes the C library take up the restored value.
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> old_;
};

class PlainLog : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the zone is in force before the log
  // exists, and the clock outlives the log that reads it.
  ScopedTimeZone utc_{"UTC"};
  ManualClock clock_{kWall};
  CapturedLog log_{clock_};
};

TEST_F(PlainLog, LineLayout) {
  log_.logger().Info("TZ61 Stats Server Starting");
  log_.logger().Info("Starting server", {{"BindAddress", ":8001"}});
  log_.logger().Warn("", {{"server", "ns1"}});
  // The fields are given as loglevel, error but come out as error, loglevel, because they are
  // sorted by key.
  log_.logger().Error("Failed to set requested log level",
                      {{"loglevel", "verbose"}, {"error", Error{"not a valid level: \"verbose\""}}});
  const std::vector<std::string> want = {
      "time=\"2027-01-15T08:00:00Z\" level=info msg=\"TZ61 Stats Server Starting\"\n",
      "time=\"2027-01-15T08:00:00Z\" level=info msg=\"Starting server\" BindAddress=\":8001\"\n",
      // An empty message is left out; the level is "warning", not "warn".
      "time=\"2027-01-15T08:00:00Z\" level=warning server=ns1\n",
      "time=\"2027-01-15T08:00:00Z\" level=error msg=\"Failed to set requested log level\" "
      "error=\"not a valid level: \\\"verbose\\\"\" loglevel=verbose\n",
  };
  EXPECT_EQ(log_.Lines(), want);
}

// In ASCII, capitals come before the underscore and the underscore before small letters, hence
// Zed, _x, a. Sorting without regard to case would put a first.
TEST_F(PlainLog, FieldsInByteOrderOfTheirKeys) {
  log_.logger().Info("x", {{"serial", 1},
                           {"MasterCommit", "abc"},
                           {"error", "e"},
                           {"Interval", "1m"},
                           {"_x", "u"},
                           {"a", "1"},
                           {"BindAddress", "b"},
                           {"Zed", "z"}});
  EXPECT_EQ(log_.Lines().at(0),
            "time=\"2027-01-15T08:00:00Z\" level=info msg=x BindAddress=b Interval=1m MasterCommit=abc Zed=z "
            "_x=u a=1 error=e serial=1\n");
}

// Fields again come out sorted by key, so the expected line does not follow the order of the list.
TEST_F(PlainLog, ValuesOfEveryKind) {
  log_.logger().Info("values", {
                                   {"empty", ""},
                                   {"text", "ns1.tz61"},
                                   {"blank", "a b"},
                                   {"quote", "say \"hi\""},
                                   {"nl", "two\nlines"},
                                   {"int", 2024010101},
                                   {"neg", -2},
                                   {"u64", uint64_t{18446744073709551615u}},
                                   {"yes", true},
                                   {"f1", 3.6e6},
                                   {"f2", 0.0001},
                                   {"f3", 1e-05},
                                   {"f4", 0.25},
                                   {"nan", std::nan("")},
                                   {"inf", std::numeric_limits<double>::infinity()},
                                   {"d1", std::chrono::seconds(90)},
                                   {"d2", std::chrono::milliseconds(1500)},
                                   {"d3", std::chrono::microseconds(2)},
                                   {"err", Error{"read udp: i/o timeout"}},
                               });
  // Quotes depend on the characters of the finished text: the blank, the line feed, the slash and
  // the micro sign bring them on, while the dot, plus and minus signs do not. An empty value
  // prints as nothing after the equals sign. Floating-point values switch to an exponent for
  // 3.6e+06 and 1e-05, but 0.0001 stays as it is.
  EXPECT_EQ(log_.Lines().at(0),
            "time=\"2027-01-15T08:00:00Z\" level=info msg=values blank=\"a b\" d1=1m30s d2=1.5s "
            "d3=\"2\xC2\xB5s\" empty= err=\"read udp: i/o timeout\" f1=3.6e+06 f2=0.0001 f3=1e-05 f4=0.25 "
            "inf=+Inf int=2024010101 nan=NaN neg=-2 nl=\"two\\nlines\" quote=\"say \\\"hi\\\"\" text=ns1.tz61 "
            "u64=18446744073709551615 yes=true\n");
}

TEST_F(PlainLog, MessageIsQuotedButKeepsItsLineFeed) {
  // Only the terminal layout drops a trailing line feed.
  log_.logger().Info("done\n");
  // A hyphen alone does not bring on quotes.
  log_.logger().Info("plain-word");
  EXPECT_EQ(log_.Lines().at(0), "time=\"2027-01-15T08:00:00Z\" level=info msg=\"done\\n\"\n");
  EXPECT_EQ(log_.Lines().at(1), "time=\"2027-01-15T08:00:00Z\" level=info msg=plain-word\n");
}

// The sign in a POSIX TZ string counts westward, opposite to the printed offset: XST-5:30 lies
// east of UTC and prints +05:30, so 08:00 becomes 13:30. XST9:45 goes back past midnight, to 22:15
// on the 14th.
struct ZoneCase {
  const char* tz;
  std::string stamp;
};

TEST(PlainLogTime, LocalTimeWithOffsetAndWholeSeconds) {
  const std::vector<ZoneCase> cases = {
      {"UTC", "2027-01-15T08:00:00Z"},           {"UTC0", "2027-01-15T08:00:00Z"},
      {"XST-5:30", "2027-01-15T13:30:00+05:30"}, {"XST5", "2027-01-15T03:00:00-05:00"},
      {"XST-14", "2027-01-15T22:00:00+14:00"},   {"XST9:45", "2027-01-14T22:15:00-09:45"},
  };
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(c.tz);
    // Destroyed at the end of each pass, so every case starts from the TZ the test began with.
    ScopedTimeZone zone(c.tz);
    // Just under a second past the minute: seconds are cut, not rounded.
    ManualClock clock(kWall + std::chrono::milliseconds(999));
    CapturedLog log(clock);
    log.logger().Info("x");
    EXPECT_EQ(log.Lines().at(0), "time=\"" + c.stamp + "\" level=info msg=x\n");
  }
}

struct LevelLine {
  Level level;
  std::string plain_name;
  std::string head;  // the terminal line's coloured level name
};

// Panic, fatal and error share red (31), warning is yellow (33), info cyan (36), and debug and
// trace white (37). The terminal name is the first four letters in capitals, so "warning" gives
// WARN.
const std::vector<LevelLine> kLevelLines = {
    {Level::Panic, "panic", "\x1b[31mPANI\x1b[0m"}, {Level::Fatal, "fatal", "\x1b[31mFATA\x1b[0m"},
    {Level::Error, "error", "\x1b[31mERRO\x1b[0m"}, {Level::Warning, "warning", "\x1b[33mWARN\x1b[0m"},
    {Level::Info, "info", "\x1b[36mINFO\x1b[0m"},   {Level::Debug, "debug", "\x1b[37mDEBU\x1b[0m"},
    {Level::Trace, "trace", "\x1b[37mTRAC\x1b[0m"},
};

TEST(LogLevels, NamesInBothLayouts) {
  ScopedTimeZone utc("UTC");
  ManualClock clock(kWall);
  CapturedLog plain(clock, false);
  CapturedLog terminal(clock, true);
  // Both loggers need the lowest level, as the default of Info would drop the debug and trace
  // lines and at(0) would then throw.
  plain.logger().SetLevel(Level::Trace);
  terminal.logger().SetLevel(Level::Trace);
  for (const LevelLine& l : kLevelLines) {
    SCOPED_TRACE(l.plain_name);
    EXPECT_EQ(LevelName(l.level), l.plain_name);
    // Cleared on each pass so that at(0) is the line of the current level.
    plain.Clear();
    terminal.Clear();
    plain.logger().Log(l.level, "m", {{"k", "v"}});
    terminal.logger().Log(l.level, "m", {{"k", "v"}});
    EXPECT_EQ(plain.Lines().at(0), "time=\"2027-01-15T08:00:00Z\" level=" + l.plain_name + " msg=m k=v\n");
    const std::string colour = l.head.substr(0, 5);  // ESC [ n n m
    // The message is padded to 44 characters: one for "m" and 43 blanks. One blank follows the
    // padding and one more precedes the field, whose key takes the colour of the level.
    EXPECT_EQ(terminal.Lines().at(0), l.head + "[0000] m" + std::string(43, ' ') + "  " + colour + "k\x1b[0m=v\n");
  }
}

// Needs no fixed time zone, since a terminal line carries the seconds elapsed and no time of day.
class TerminalLog : public ::testing::Test {
 protected:
  ManualClock clock_{kWall};
  CapturedLog log_{clock_, true};
};

TEST_F(TerminalLog, LineLayout) {
  const std::string cyan = "\x1b[36m";
  const std::string reset = "\x1b[0m";
  log_.logger().Info("TZ61 Stats Server Starting");
  // The fraction is cut only for printing and still counts towards later lines: 75.9 s plus three
  // hours is 10875.9 s, shown as 10875.
  clock_.Advance(std::chrono::milliseconds(75'900));  // whole seconds: 75
  log_.logger().Info("Starting server", {{"BindAddress", ":8001"}, {"Alpha", "a b"}});
  clock_.Advance(std::chrono::hours(3));
  log_.logger().Info("late\n");
  const std::vector<std::string> want = {
      cyan + "INFO" + reset + "[0000] TZ61 Stats Server Starting" + std::string(18, ' ') + " \n",
      cyan + "INFO" + reset + "[0075] Starting server" + std::string(29, ' ') + " " + " " + cyan + "Alpha" + reset +
          "=\"a b\" " + cyan + "BindAddress" + reset + "=\":8001\"\n",
      // One trailing line feed is removed; more than four digits when the run is long.
      cyan + "INFO" + reset + "[10875] late" + std::string(40, ' ') + " \n",
  };
  EXPECT_EQ(log_.Lines(), want);
}

// Padding only fills up to 44 characters and never shortens. A line feed that stays counts as a
// character: "two" and its line feed make 4, leaving 40 blanks. The micro sign is two bytes but
// one character, so with the "s" 42 blanks are left.
TEST_F(TerminalLog, MessagePadding) {
  const std::string head = "\x1b[36mINFO\x1b[0m[0000] ";
  const std::string long_message(50, 'x');
  log_.logger().Info(long_message);  // longer than 44: written whole
  log_.logger().Info("two\n\n");     // only one line feed goes
  log_.logger().Info("\xC2\xB5s");   // padding counts characters, not bytes
  log_.logger().Info("");
  EXPECT_EQ(log_.Lines().at(0), head + long_message + " \n");
  EXPECT_EQ(log_.Lines().at(1), head + "two\n" + std::string(40, ' ') + " \n");
  EXPECT_EQ(log_.Lines().at(2), head + "\xC2\xB5s" + std::string(42, ' ') + " \n");
  EXPECT_EQ(log_.Lines().at(3), head + std::string(44, ' ') + " \n");
}

TEST(LogSinkUse, TerminalAndJournalAreAskedOnceAtTheFirstWrittenLine) {
  ManualClock clock(kWall);
  int asked = 0, journal_asked = 0;
  std::vector<std::string> lines;
  // The sink's callbacks are, in order: write a line, say whether the output is a terminal, exit
  // with a status, say whether the output is the journal.
  Logger logger(LogSink{[&](std::string_view line) { lines.emplace_back(line); },
                        [&] {
                          ++asked;
                          return true;
                        },
                        [](int) {},
                        [&] {
                          ++journal_asked;
                          return false;
                        }},
                clock);
  EXPECT_EQ(asked, 0);
  // Below the default level of Info, so it yields no line and the count further down is three, not
  // four.
  logger.Debug("filtered");
  logger.Info("one");
  logger.Info("two");
  logger.Error("three");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(journal_asked, 1);
  ASSERT_EQ(lines.size(), 3u);
  // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
  for (const auto& line : lines) EXPECT_EQ(line.rfind("\x1b[", 0), 0u) << line;
}

// On the journal's stream every line starts with its syslog priority, which
// the journal takes off; the rest of the line is the plain one, also when
// standard error would pass for a terminal.
TEST(JournalLog, EachLineStartsWithItsPriority) {
  ScopedTimeZone utc("UTC");
  ManualClock clock(kWall);
  // Builds a new logger on each call, because a logger asks about the journal only once and keeps
  // the answer.
  const auto lines = [&](bool journal) {
    std::vector<std::string> written;
    // The terminal callback says yes in both runs, so the plain layout in the first run shows that
    // the journal takes precedence. The exit callback does nothing, so the fatal level cannot end
    // the test process.
    Logger logger(LogSink{[&](std::string_view line) { written.emplace_back(line); }, [] { return true; }, [](int) {},
                          [journal] { return journal; }},
                  clock);
    logger.SetLevel(Level::Trace);
    for (const Level level :
         {Level::Panic, Level::Fatal, Level::Error, Level::Warning, Level::Info, Level::Debug, Level::Trace}) {
      logger.Log(level, "m", {{"k", "v"}});
    }
    return written;
  };
  const std::vector<std::string> journal = lines(true);
  const std::vector<std::string> names = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  // Syslog numbers: 2 critical, 3 error, 4 warning, 6 informational, 7 debug. Seven levels map
  // onto five numbers, with panic and fatal sharing one, and debug and trace another.
  const std::vector<std::string> priorities = {"<2>", "<2>", "<3>", "<4>", "<6>", "<7>", "<7>"};
  ASSERT_EQ(journal.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(journal[i], priorities[i] + "time=\"2027-01-15T08:00:00Z\" level=" + names[i] + " msg=m k=v\n");
  }
  // Elsewhere nothing changes: here the terminal layout, as before.
  for (const std::string& line : lines(false)) EXPECT_EQ(line.rfind("\x1b[", 0), 0u) << line;
}

// JOURNAL_STREAM names the stream by device and inode; only the descriptor
// that is that very file counts.
TEST(JournalLog, StreamIsTheOneJournalStreamNames) {
  // A writable array, since mkstemp replaces the X characters in place.
  char path[] = "/tmp/tz61-journal-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  // The file has no name any more, but the open descriptor keeps it alive, so its device and inode
  // stay valid for the checks below.
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  struct Case {
    const char* value;
    bool journal;
  };
  // For device 5 and inode 12 these are 5:12, 5:13, 6:12, 5:12x and "5: 12". They are named
  // variables because the cases keep only pointers into them.
  const std::string same = dev + ":" + ino, other_inode = dev + ":" + std::to_string(st.st_ino + 1),
                    other_device = std::to_string(st.st_dev + 1) + ":" + ino, trailing = same + "x",
                    blank = dev + ": " + ino;
  const std::vector<Case> cases = {
      {same.c_str(), true},
      {other_inode.c_str(), false},
      {other_device.c_str(), false},
      {trailing.c_str(), false},
      {blank.c_str(), false},
      {"", false},
      {":", false},
      {"12", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsJournalStream(c.value, fd), c.journal) << (c.value ? c.value : "(unset)");
  }
  // The right text is not enough when the descriptor refers to no file.
  EXPECT_FALSE(IsJournalStream(same.c_str(), -1));
  ::close(fd);
}

TEST(LogFiltering, OnlyLinesAtLeastAsSevereAsTheLevel) {
  ManualClock clock(kWall);
  CapturedLog log(clock);
  Logger& logger = log.logger();
  EXPECT_EQ(logger.GetLevel(), Level::Info);  // the level before anything sets it

  // Logs one line at each of five levels and returns the first letter of every message that got
  // through, so "ewi" means error, warning and info.
  const auto written = [&](Level in_force) {
    log.Clear();
    logger.SetLevel(in_force);
    logger.Log(Level::Error, "error");
    logger.Warn("warning");
    logger.Info("info");
    logger.Debug("debug");
    logger.Log(Level::Trace, "trace");
    std::string names;
    // Skips the four characters of "msg=". This relies on messages that print without quotes;
    // otherwise the letter taken would be a quotation mark.
    for (const auto& line : log.Lines()) names += line.substr(line.find("msg=") + 4, 1);
    return names;
  };
  EXPECT_EQ(written(Level::Trace), "ewidt");
  EXPECT_EQ(written(Level::Debug), "ewid");
  EXPECT_EQ(written(Level::Info), "ewi");
  EXPECT_EQ(written(Level::Warning), "ew");
  EXPECT_EQ(written(Level::Error), "e");
  EXPECT_EQ(written(Level::Fatal), "");
  EXPECT_EQ(written(Level::Panic), "");
  // The value while no exit has been asked for; filtering a line must not cause one.
  EXPECT_EQ(log.ExitStatus(), -1);
}

TEST(LogFatal, WritesTheLineThenExitsWithOne) {
  ScopedTimeZone utc("UTC");
  ManualClock clock(kWall);
  CapturedLog log(clock);
  log.logger().SetLevel(Level::Error);
  log.logger().Fatal("Unable to parse refresh interval",
                     {{"interval", "90"}, {"error", Error{"missing unit in duration \"90\""}}});
  // The captured log records the exit status instead of ending the process, which is why the test
  // can go on to look at the line.
  EXPECT_EQ(log.ExitStatus(), 1);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0],
            "time=\"2027-01-15T08:00:00Z\" level=fatal msg=\"Unable to parse refresh interval\" "
            "error=\"missing unit in duration \\\"90\\\"\" interval=90\n");
}

// The level filter hides the line but not the exit: a fatal error still ends the program with
// status 1.
TEST(LogFatal, AtLevelPanicExitsWithoutTheLine) {
  ManualClock clock(kWall);
  CapturedLog log(clock);
  log.logger().SetLevel(Level::Panic);
  log.logger().Fatal("Unable to parse refresh interval", {{"interval", "90"}});
  EXPECT_EQ(log.ExitStatus(), 1);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(LogFatal, NoOtherTasksLineFollowsTheFatalOne) {
  // The process ends inside the exit call; a line another task writes while
  // that call runs would stand after the fatal line.
  std::atomic<bool> exiting{false};
  // The counters are atomic because two threads run the callbacks.
  std::atomic<int> written_while_exiting{0};
  std::atomic<int> lines{0};
  Logger logger(LogSink{
                    [&](std::string_view) {
                      ++lines;
                      if (exiting) ++written_while_exiting;
                    },
                    [] { return false; },
                    [&](int) {
                      // The flag is up for 50 ms, long enough for the other thread to try many
                      // lines. It goes down inside the callback because here, unlike in a real
                      // exit, the call returns and the other thread may then write again.
                      exiting = true;
                      std::this_thread::sleep_for(std::chrono::milliseconds(50));
                      exiting = false;
                    },
                    [] { return false; },
                },
                RealClock());
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) logger.Info("Starting data collection");
  });
  while (lines < 10) std::this_thread::yield();
  // Comes only after ten lines, so the other thread is known to be logging when the exit call
  // begins.
  logger.Fatal("Unable to start server");
  done = true;
  other.join();
  EXPECT_EQ(written_while_exiting.load(), 0);
}

TEST(LogConcurrency, LinesStayWhole) {
  ManualClock clock(kWall);
  CapturedLog log(clock);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, since the loop changes t while earlier threads are
    // still running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.logger().Info("probe answered", {{"server", t}, {"round", i}});
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  // The fields stand in key order, round before server, though they are passed the other way
  // round. The server number is matched as a single digit, so more than ten threads would need a
  // wider pattern. The whole line has to match, so two lines run together fail.
  const std::regex shape(R"(time="[^"]+" level=info msg="probe answered" round=\d+ server=\d\n)");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, shape)) << line;
}

struct LevelCase {
  std::string text;
  Level want;
};

TEST(ParseLevel, NamesInAnyCase) {
  const std::vector<LevelCase> cases = {
      {"panic", Level::Panic},
      {"FATAL", Level::Fatal},
      {"Error", Level::Error},
      {"warn", Level::Warning},
      {"WARN", Level::Warning},
      {"Warning", Level::Warning},
      {"wArNiNg", Level::Warning},
      {"Info", Level::Info},
      {"info", Level::Info},
      {"DEBUG", Level::Debug},
      {"trace", Level::Trace},
      {"TrAcE", Level::Trace},
      // Capital I with dot above lower-cases to a plain i.
      {"\xC4\xB0NFO", Level::Info},
      {"WARN\xC4\xB0NG", Level::Warning},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Level> got = ParseLevel(c.text);
    // Stops the test before the result is dereferenced, which would be invalid on an error.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseLevel, RefusesOtherTextsQuotingThem) {
  // Blanks and line feeds are not trimmed, and "warn" is the only short form, so "err" and "inf"
  // are refused. The dotless i is a small letter already, so lower-casing does not turn it into a
  // plain i.
  const std::vector<std::string> cases = {
      "verbose", "", " info", "info ", "inf", "warnings", "information", "err", "\xC4\xB1nfo" /* dotless i */,
      "INFO\n"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const Result<Level> got = ParseLevel(text);
    ASSERT_FALSE(got.has_value());
    // The text goes into the message unchanged, with no escaping: the last case leaves a real line
    // feed between the quotes. Escapes appear only once the logger prints the error as a field.
    EXPECT_EQ(got.error().message, "not a valid level: \"" + text + "\"");
  }
  EXPECT_EQ(ParseLevel("verbose").error().message, "not a valid level: \"verbose\"");
}

}  // namespace
}  // namespace tz61
