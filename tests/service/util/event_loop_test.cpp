#include "service/util/event_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/test_support.hpp"

namespace tz61 {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(EventLoop, RunsHandlersUntilTheConditionHolds) {
  EventLoop events;
  int step = 0;
  for (int i = 0; i < 3; ++i) boost::asio::post(events.context(), [&] { ++step; });
  events.RunUntil([&] { return step == 2; });
  EXPECT_EQ(step, 2);  // looked at after each handler: the third waits
  events.RunUntil([&] { return step == 3; });
  EXPECT_EQ(step, 3);
}

// On the real clock: timers fire during the wait, the deadline ends it, and
// a stop given from another thread ends it at once when the giver wakes it.
TEST(EventLoop, TimersFireUntilTheDeadlineAndAStopEndsTheWait) {
  EventLoop events;
  StopSignal stop;
  boost::asio::steady_timer timer(events.context());
  bool fired = false;
  timer.expires_after(milliseconds(20));
  timer.async_wait([&](const boost::system::error_code& ec) { fired = !ec; });
  const auto start = steady_clock::now();
  EXPECT_FALSE(events.RunUntil(start + milliseconds(80), stop));
  EXPECT_TRUE(fired);
  EXPECT_GE(steady_clock::now() - start, milliseconds(80));

  std::thread giver([&] {
    std::this_thread::sleep_for(milliseconds(30));
    stop.Give();
    events.Wake();
  });
  const auto waited = steady_clock::now();
  EXPECT_TRUE(events.RunUntil(waited + seconds(30), stop));
  EXPECT_LT(steady_clock::now() - waited, seconds(10));
  giver.join();
  EXPECT_TRUE(events.RunUntil(steady_clock::now() + seconds(30), stop));  // given stays given
}

// Under a hand-driven clock the ready handlers run, then the wait is the
// clock's: it ends when the clock is moved past the deadline, or at the stop.
TEST(EventLoop, UnderAHandDrivenClockTheClockEndsTheWait) {
  testing::ManualClock clock;
  EventLoop events(clock);
  StopSignal stop;
  std::atomic<int> handled{0};
  boost::asio::post(events.context(), [&] { ++handled; });
  std::atomic<bool> returned{false};
  bool stopped = true;
  std::thread waiter([&] {
    stopped = events.RunUntil(clock.Mono() + std::chrono::hours(1), stop);
    returned = true;
  });
  ASSERT_TRUE(clock.AwaitSettled());
  EXPECT_EQ(handled.load(), 1);
  EXPECT_FALSE(returned.load());
  clock.Advance(std::chrono::hours(1));
  waiter.join();
  EXPECT_FALSE(stopped);

  std::thread second([&] { stopped = events.RunUntil(clock.Mono() + std::chrono::hours(1), stop); });
  ASSERT_TRUE(clock.AwaitSettled());
  stop.Give();
  second.join();
  EXPECT_TRUE(stopped);
}

// Under a hand-driven clock a loop timer's wait ends once the clock has
// reached its time, at the loop's next look, and not before; a new expiry,
// Cancel and the timer's end each end a wait under way as aborted.
TEST(LoopTimer, FollowsTheLoopsClock) {
  testing::ManualClock clock;
  EventLoop events(clock);
  StopSignal never;
  std::vector<std::string> seen;
  const auto note = [&seen](const char* name) {
    return [&seen, name](const boost::system::error_code& ec) {
      seen.push_back(std::string(name) + (ec ? " aborted" : " fired"));
    };
  };
  LoopTimer due(events);
  due.ExpiresAfter(seconds(2));
  due.AsyncWait(note("due"));
  LoopTimer moved(events);
  moved.ExpiresAfter(seconds(1));
  moved.AsyncWait(note("moved"));
  moved.ExpiresAfter(seconds(5));  // the first wait ends, a new one may begin
  moved.AsyncWait(note("moved again"));
  LoopTimer cancelled(events);
  cancelled.ExpiresAfter(seconds(1));
  cancelled.AsyncWait(note("cancelled"));
  cancelled.Cancel();
  {
    LoopTimer gone(events);
    gone.ExpiresAfter(seconds(1));
    gone.AsyncWait(note("gone"));
  }
  events.RunUntil(clock.Mono(), never);
  EXPECT_EQ(seen, (std::vector<std::string>{"moved aborted", "cancelled aborted", "gone aborted"}));

  clock.Advance(milliseconds(1999));
  events.RunUntil(clock.Mono(), never);
  EXPECT_EQ(seen.size(), 3u);  // not yet
  clock.Advance(milliseconds(1));
  events.RunUntil([&] { return seen.size() == 4; });
  EXPECT_EQ(seen.back(), "due fired");
  clock.Advance(seconds(3));
  events.RunUntil(clock.Mono(), never);
  EXPECT_EQ(seen.back(), "moved again fired");
}

// On the real clock a loop timer is the system's: it fires in real time.
TEST(LoopTimer, OnTheRealClockFiresInRealTime) {
  EventLoop events;
  LoopTimer timer(events);
  bool fired = false;
  timer.ExpiresAfter(milliseconds(10));
  timer.AsyncWait([&](const boost::system::error_code& ec) { fired = !ec; });
  events.RunUntil([&] { return fired; });
  EXPECT_TRUE(fired);
  EXPECT_GE(steady_clock::now(), timer.expiry());
}

}  // namespace
}  // namespace tz61
