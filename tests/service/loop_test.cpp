#include "service/loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/test_support.hpp"

namespace tz61 {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::CapturedLog;
using testing::ManualClock;

// A source that records the monotonic time of each Collect and may run an
// action inside it (advance the clock, give the stop).
class RecordingSource final : public Metric {
 public:
  RecordingSource(const Clock& clock, std::function<void(int call)> action = {})
      : clock_(clock), action_(std::move(action)) {}
  void Collect() override {
    const int call = calls_.fetch_add(1);
    {
      std::lock_guard lock(mutex_);
      times_.push_back(clock_.Mono());
    }
    if (action_) action_(call);
  }
  Result<void> Register(MetricsRegistry&) override { return {}; }
  int Calls() const { return calls_.load(); }
  std::vector<MonoTime> Times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  const Clock& clock_;
  std::function<void(int)> action_;
  std::atomic<int> calls_{0};
  mutable std::mutex mutex_;
  std::vector<MonoTime> times_;
};

// Runs the loop on its own thread, as start-up does.
class LoopRun {
 public:
  LoopRun(Duration interval, std::vector<std::unique_ptr<Metric>> metrics, ManualClock& clock, Logger& log,
          CollectionRecord* record = nullptr)
      : metrics_(std::move(metrics)), clock_(clock), events_(clock) {
    notify_.Add(1);
    thread_ = std::thread([&, interval, record] {
      collectMetrics(stop_, notify_, interval, metrics_, clock_, log, events_, record);
      returned_ = true;
    });
  }
  ~LoopRun() {
    stop_.Give();
    if (thread_.joinable()) thread_.join();
  }

  // Waits until the loop sits in its wait for the next tick or the stop.
  // Waits until the loop sits in its wait and has seen the clock's latest
  // reading.
  void AwaitWaiting() const { ASSERT_TRUE(clock_.AwaitSettled()) << "the loop never came to wait"; }
  void Stop() { stop_.Give(); }
  void Join() {
    thread_.join();
    notify_.Wait();
  }
  bool Returned() const { return returned_.load(); }
  StopSignal& stop() { return stop_; }
  EventLoop& events() { return events_; }

 private:
  std::vector<std::unique_ptr<Metric>> metrics_;
  ManualClock& clock_;
  EventLoop events_;
  StopSignal stop_;
  WaitGroup notify_;
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

std::vector<std::unique_ptr<Metric>> Sources(std::unique_ptr<Metric> a, std::unique_ptr<Metric> b = nullptr) {
  std::vector<std::unique_ptr<Metric>> list;
  list.push_back(std::move(a));
  if (b) list.push_back(std::move(b));
  return list;
}

TEST(CollectionLoop, FirstRoundComesOneIntervalAfterStartThenStaysOnTheGrid) {
  ManualClock clock;
  CapturedLog log(clock);
  auto owned = std::make_unique<RecordingSource>(clock);
  RecordingSource& source = *owned;
  const MonoTime start = clock.Mono();
  LoopRun loop(minutes(1), Sources(std::move(owned)), clock, log.logger());

  loop.AwaitWaiting();
  clock.Advance(seconds(59));
  loop.AwaitWaiting();
  EXPECT_EQ(source.Calls(), 0) << "no collection before the first full interval";

  clock.Advance(seconds(1));
  loop.AwaitWaiting();
  ASSERT_EQ(source.Calls(), 1);

  clock.Advance(seconds(30));
  loop.AwaitWaiting();
  EXPECT_EQ(source.Calls(), 1);
  clock.Advance(seconds(30));
  loop.AwaitWaiting();
  ASSERT_EQ(source.Calls(), 2);
  EXPECT_EQ(source.Times()[0] - start, minutes(1));
  EXPECT_EQ(source.Times()[1] - start, minutes(2));

  loop.Stop();
  loop.Join();
  EXPECT_TRUE(loop.Returned());
}

TEST(CollectionLoop, EachRoundTellsTheRecordHowLongItTookAndWhenItEnded) {
  ManualClock clock;
  CapturedLog log(clock);
  CollectionRecord record;
  // The round takes 7 s of the clock's time.
  LoopRun loop(minutes(1), Sources(std::make_unique<RecordingSource>(clock, [&](int) { clock.Advance(seconds(7)); })),
               clock, log.logger(), &record);
  loop.AwaitWaiting();
  EXPECT_EQ(record.LastCompletionUnixNanos(), 0);
  clock.Advance(minutes(1));
  loop.AwaitWaiting();
  EXPECT_EQ(record.LastDuration(), seconds(7));
  EXPECT_EQ(record.LastCompletionUnixNanos(),
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Wall().time_since_epoch()).count());
  loop.Stop();
  loop.Join();
}

TEST(CollectionLoop, StartLineCarriesTheIntervalInDurationTextForm) {
  struct Case {
    Duration interval;
    const char* text;
  };
  for (const Case& c : {Case{minutes(1), "Interval=1m0s"}, Case{seconds(90), "Interval=1m30s"},
                        Case{seconds(30), "Interval=30s"}, Case{minutes(90), "Interval=1h30m0s"}}) {
    ManualClock clock;
    CapturedLog log(clock);
    {
      LoopRun loop(c.interval, {}, clock, log.logger());
      loop.AwaitWaiting();
      loop.Stop();
      loop.Join();
    }
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=info msg=\"Starting data collection\" " + std::string(c.text) + "\n"),
              std::string::npos)
        << lines[0];
  }
}

TEST(CollectionLoop, EmptySourceListTakesTicksAndStops) {
  ManualClock clock;
  CapturedLog log(clock);
  LoopRun loop(seconds(1), {}, clock, log.logger());
  for (int i = 0; i < 3; ++i) {
    loop.AwaitWaiting();
    clock.Advance(seconds(1));
  }
  loop.AwaitWaiting();
  loop.Stop();
  loop.Join();
  EXPECT_TRUE(loop.Returned());
}

TEST(CollectionLoop, StopWhileWaitingReturnsAtOnce) {
  ManualClock clock;
  CapturedLog log(clock);
  auto owned = std::make_unique<RecordingSource>(clock);
  RecordingSource& source = *owned;
  LoopRun loop(minutes(1), Sources(std::move(owned)), clock, log.logger());
  loop.AwaitWaiting();
  loop.Stop();
  loop.Join();  // returns without any advance of the clock
  EXPECT_EQ(source.Calls(), 0);
}

TEST(CollectionLoop, StopDuringARoundLetsTheRoundFinishWithEverySource) {
  ManualClock clock;
  CapturedLog log(clock);
  LoopRun* running = nullptr;
  auto first = std::make_unique<RecordingSource>(clock, [&](int) { running->Stop(); });
  auto second_owned = std::make_unique<RecordingSource>(clock);
  RecordingSource& second = *second_owned;
  LoopRun loop(minutes(1), Sources(std::move(first), std::move(second_owned)), clock, log.logger());
  running = &loop;
  loop.AwaitWaiting();
  clock.Advance(minutes(1));
  loop.Join();
  EXPECT_EQ(second.Calls(), 1) << "the source after the one running at the stop is still called";
}

TEST(CollectionLoop, SlowRoundKeepsOneTickAndDropsTheRest) {
  ManualClock clock;
  CapturedLog log(clock);
  const Duration interval = minutes(1);
  // The first round lasts two and a half intervals.
  auto owned = std::make_unique<RecordingSource>(clock, [&](int call) {
    if (call == 0) clock.Advance(interval * 5 / 2);
  });
  RecordingSource& source = *owned;
  const MonoTime start = clock.Mono();
  LoopRun loop(interval, Sources(std::move(owned)), clock, log.logger());

  loop.AwaitWaiting();
  clock.Advance(interval);
  loop.AwaitWaiting();
  // The tick of minute 2 waited and ran at once when the slow round ended
  // (minute 3.5); the tick of minute 3 was dropped.
  ASSERT_EQ(source.Calls(), 2);
  EXPECT_EQ(source.Times()[1] - start, interval * 7 / 2);

  clock.Advance(interval / 2);  // minute 4: back on the grid
  loop.AwaitWaiting();
  ASSERT_EQ(source.Calls(), 3);
  EXPECT_EQ(source.Times()[2] - start, interval * 4);
}

TEST(CollectionLoop, TickAndStopBothReadyArePickedFairly) {
  // Each run: the first round gives the stop and leaves a tick waiting, so
  // the loop finds both ready; it either runs one more round or returns.
  int extra_rounds = 0;
  constexpr int kRuns = 200;
  for (int run = 0; run < kRuns; ++run) {
    ManualClock clock;
    CapturedLog log(clock);
    LoopRun* running = nullptr;
    auto owned = std::make_unique<RecordingSource>(clock, [&](int call) {
      if (call == 0) {
        clock.Advance(std::chrono::seconds(1));
        running->Stop();
      }
    });
    RecordingSource& source = *owned;
    LoopRun loop(std::chrono::seconds(1), Sources(std::move(owned)), clock, log.logger());
    running = &loop;
    loop.AwaitWaiting();
    clock.Advance(std::chrono::seconds(1));
    loop.Join();
    extra_rounds += source.Calls() - 1;
  }
  // With a fair choice both outcomes show up; the chance that one of them
  // never does in 200 runs is about 2^-199.
  EXPECT_GT(extra_rounds, 0);
  EXPECT_LT(extra_rounds, kRuns);
}

TEST(CollectionLoop, OnceTheStopIsReadyAtMostOneMoreRoundRuns) {
  // Every round lasts two intervals, so a tick always waits when one ends;
  // the first round gives the stop. The coin is tossed once: if the tick
  // wins, the next wait takes the stop.
  // Without that rule a run had more than one further round with a chance
  // of 1/4, so 200 runs all passing would be a chance of about 10^-25.
  for (int run = 0; run < 200; ++run) {
    ManualClock clock;
    CapturedLog log(clock);
    LoopRun* running = nullptr;
    auto owned = std::make_unique<RecordingSource>(clock, [&](int call) {
      clock.Advance(std::chrono::seconds(2));
      if (call == 0) running->Stop();
    });
    RecordingSource& source = *owned;
    LoopRun loop(std::chrono::seconds(1), Sources(std::move(owned)), clock, log.logger());
    running = &loop;
    loop.AwaitWaiting();
    clock.Advance(std::chrono::seconds(1));
    loop.Join();
    ASSERT_LE(source.Calls(), 2) << "run " << run;
  }
}

// The sources' event loop runs while the loop waits for the next tick: a
// timer of a source fires although no round comes for an hour, and a stop
// given with a wake-up ends the wait.
// Under a hand-driven clock the wait for the next tick still goes through the
// sources' event loop: what is ready there runs, and the tick comes when the
// clock says so, without waiting in real time.
TEST(CollectionLoop, WaitsThroughTheEventLoopUnderAHandDrivenClock) {
  ManualClock clock;
  CapturedLog log(clock);
  auto owned = std::make_unique<RecordingSource>(clock);
  RecordingSource& source = *owned;
  LoopRun loop(std::chrono::hours(24), Sources(std::move(owned)), clock, log.logger());
  std::atomic<int> handled{0};
  boost::asio::post(loop.events().context(), [&] { ++handled; });
  loop.AwaitWaiting();
  clock.Advance(std::chrono::hours(24));
  loop.AwaitWaiting();
  EXPECT_EQ(source.Calls(), 1);
  EXPECT_EQ(handled.load(), 1);
  clock.Advance(std::chrono::hours(24));
  loop.AwaitWaiting();
  EXPECT_EQ(source.Calls(), 2);
  loop.Stop();
  loop.Join();
}

TEST(CollectionLoop, RunsTheEventLoopWhileWaiting) {
  CapturedLog log;
  EventLoop events;
  boost::asio::steady_timer timer(events.context());
  std::atomic<bool> fired{false};
  timer.expires_after(std::chrono::milliseconds(50));
  timer.async_wait([&](const boost::system::error_code& ec) { fired = !ec; });
  auto owned = std::make_unique<RecordingSource>(RealClock());
  RecordingSource& source = *owned;
  const auto sources = Sources(std::move(owned));
  StopSignal stop;
  WaitGroup notify;
  notify.Add(1);
  std::thread thread(
      [&] { collectMetrics(stop, notify, std::chrono::hours(1), sources, RealClock(), log.logger(), events); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fired && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(fired.load());
  stop.Give();
  events.Wake();
  notify.Wait();  // long before the hour is up
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);
  thread.join();
  EXPECT_EQ(source.Calls(), 0);
}

}  // namespace
}  // namespace tz61
