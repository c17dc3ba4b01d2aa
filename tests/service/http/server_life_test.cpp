/*
 * Drives a ServerLife directly through its transitions, with a plain number as its port. A table
 * test replays scripted events on a fresh object, checking the answer and the state after each
 * one. The other tests put a blocking wait on a second thread while the test thread makes the
 * transitions, or moves the clock, that should end it. The usual order is Begin, Listen, Stop or
 * Break, ListenerClosed, End, with Admit and Leave marking connections that come and go.
 */
#include "service/http/server_life.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tz61 {
namespace {

using namespace std::chrono_literals;
using State = ServerLife::State;
using Start = ServerLife::Start;

// One transition and what it answered, as a number: a Start as its value,
// a bool as 0 or 1, End as 1 when it returned an error.
int Apply(ServerLife& life, const std::string& event) {
  if (event == "Begin") return static_cast<int>(life.Begin());
  if (event == "Listen") return life.Listen(8080);
  if (event == "Stop") return life.Stop();
  // Break has no answer to check, so its steps expect 0 and the state after it carries the test.
  if (event == "Break") {
    life.Break("accept tcp :8080: broken");
    return 0;
  }
  if (event == "ListenerClosed") return life.ListenerClosed();
  if (event == "End") return life.End().has_value();
  if (event == "Admit") return life.Admit();
  if (event == "Leave") return life.Leave();
  // This failure does not end the test: the remaining steps still run, from a state the unknown
  // event did not move.
  ADD_FAILURE() << "no event " << event;
  return -1;
}

// Begin's answers as ints, so that they fit the same table column as the bool answers.
constexpr int kServe = static_cast<int>(Start::kServe);
constexpr int kStopped = static_cast<int>(Start::kStopped);
constexpr int kStartedBefore = static_cast<int>(Start::kStartedBefore);

// The lives a server goes through: each event's answer and the state after it.
TEST(ServerLife, Transitions) {
  struct Step {
    std::string event;
    int answer;
    State after;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // Stop answers 1 just when it finds the listener open. Leave and ListenerClosed answer 1 on the
  // step that reaches kOver, whichever of them comes last: in the first case one connection is
  // still in when the listener closes (0, kDraining) and its Leave answers 1; in the second both
  // have left by then, so ListenerClosed answers 1. End answers 1 after a Break, and 0 after a
  // stop or a listener that did not open.
  const std::vector<Case> cases = {
      {"stopped with a connection that leaves after the listener closed",
       {{"Begin", kServe, State::kOpening},
        {"Listen", 1, State::kListening},
        {"Admit", 1, State::kListening},
        {"Stop", 1, State::kStopping},
        {"Admit", 0, State::kStopping},
        {"ListenerClosed", 0, State::kDraining},
        {"Leave", 1, State::kOver},
        {"End", 0, State::kEnded}}},
      {"stopped with a connection that leaves before the listener closed",
       {{"Begin", kServe, State::kOpening},
        {"Listen", 1, State::kListening},
        {"Admit", 1, State::kListening},
        {"Admit", 1, State::kListening},
        {"Leave", 0, State::kListening},
        {"Stop", 1, State::kStopping},
        {"Leave", 0, State::kStopping},
        {"ListenerClosed", 1, State::kOver},
        {"End", 0, State::kEnded}}},
      {"a second stop has nothing to close",
       {{"Begin", kServe, State::kOpening},
        {"Listen", 1, State::kListening},
        {"Stop", 1, State::kStopping},
        {"Stop", 0, State::kStopping},
        {"ListenerClosed", 1, State::kOver},
        {"Stop", 0, State::kOver},
        {"End", 0, State::kEnded}}},
      {"stopped before Serve",
       {{"Stop", 0, State::kStoppedBeforeServe},
        {"Begin", kStopped, State::kStoppedBeforeServe},
        {"Listen", 0, State::kStoppedBeforeServe},
        {"Begin", kStopped, State::kStoppedBeforeServe}}},
      {"stopped while the listener opens",
       {{"Begin", kServe, State::kOpening},
        {"Stop", 0, State::kStoppedOpening},
        {"Listen", 0, State::kStoppedOpening},
        {"Admit", 0, State::kStoppedOpening},
        {"End", 0, State::kEnded}}},
      {"Serve entered twice",
       {{"Begin", kServe, State::kOpening},
        {"Begin", kStartedBefore, State::kOpening},
        {"Listen", 1, State::kListening},
        {"Begin", kStartedBefore, State::kListening}}},
      {"the listener fails to open",
       {{"Begin", kServe, State::kOpening},
        {"End", 0, State::kEnded},
        {"Stop", 0, State::kEnded},
        {"Begin", kStartedBefore, State::kEnded}}},
      {"the listener breaks",
       {{"Begin", kServe, State::kOpening},
        {"Listen", 1, State::kListening},
        {"Admit", 1, State::kListening},
        {"Break", 0, State::kStopping},
        {"Stop", 0, State::kStopping},
        {"Admit", 0, State::kStopping},
        {"ListenerClosed", 0, State::kDraining},
        {"Leave", 1, State::kOver},
        {"End", 1, State::kEnded}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, as no event leads back to kNew.
    ServerLife life;
    EXPECT_EQ(life.state(), State::kNew);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.event);
      // The answer comes first because Apply makes the transition whose result the next line
      // reads.
      EXPECT_EQ(Apply(life, step.event), step.answer);
      EXPECT_EQ(life.state(), step.after);
    }
  }
}

// Until no connection is left, or the hand-driven clock reaches the deadline.
TEST(ServerLife, WaitDrainedFollowsTheClock) {
  // One clock serves the blocks below and is never set back, so each deadline is taken relative to
  // its current time.
  testing::ManualClock clock;
  {
    ServerLife life;
    ASSERT_EQ(life.Begin(), Start::kServe);
    ASSERT_TRUE(life.Listen(8080));
    ASSERT_TRUE(life.Admit());
    ASSERT_TRUE(life.Stop());
    ASSERT_FALSE(life.ListenerClosed());
    // The deadline is computed on the second thread. The clock may move only after that thread has
    // settled, or the second would be counted from a later time.
    auto drained = std::async(std::launch::async, [&] { return life.WaitDrained(clock, clock.Mono() + 1s); });
    ASSERT_TRUE(clock.AwaitSettled());
    // 999 ms of the 1000 leave the wait 1 ms short of its deadline; the next advance reaches it
    // exactly.
    clock.Advance(999ms);
    ASSERT_TRUE(clock.AwaitSettled());  // still waiting
    clock.Advance(1ms);
    EXPECT_FALSE(drained.get());
    // Running out of time changes no state: the connection is still in.
    EXPECT_EQ(life.state(), State::kDraining);
  }
  {
    ServerLife life;
    ASSERT_EQ(life.Begin(), Start::kServe);
    ASSERT_TRUE(life.Listen(8080));
    ASSERT_TRUE(life.Admit());
    ASSERT_TRUE(life.Stop());
    // This wait begins in kStopping, so it has both the connection and the listener to wait for.
    auto drained = std::async(std::launch::async, [&] { return life.WaitDrained(clock, clock.Mono() + 1s); });
    ASSERT_TRUE(clock.AwaitSettled());
    EXPECT_FALSE(life.Leave());  // the listener is still open
    ASSERT_TRUE(clock.AwaitSettled());
    EXPECT_TRUE(life.ListenerClosed());
    EXPECT_TRUE(drained.get());  // without the clock moving
  }
  // Nothing was open: at once, also on a deadline already passed.
  for (const bool serving : {false, true}) {
    // Without Begin the stop leads to kStoppedBeforeServe, with it to kStoppedOpening; neither has
    // a listener to close.
    ServerLife life;
    if (serving) {
      ASSERT_EQ(life.Begin(), Start::kServe);
    }
    EXPECT_FALSE(life.Stop());
    // The deadline equals the current time, so true here means that being drained counts before
    // the deadline does.
    EXPECT_TRUE(life.WaitDrained(clock, clock.Mono()));
  }
}

TEST(ServerLife, WaitPortUntilListeningOrEnded) {
  ServerLife life;
  EXPECT_EQ(life.WaitPort(0ns), 0);
  ASSERT_EQ(life.Begin(), Start::kServe);
  // Listen may come before or after this wait begins; the answer is 8080 either way.
  auto port = std::async(std::launch::async, [&] { return life.WaitPort(60s); });
  ASSERT_TRUE(life.Listen(8080));
  EXPECT_EQ(port.get(), 8080);
  ASSERT_TRUE(life.Stop());
  EXPECT_EQ(life.WaitPort(0ns), 8080);  // until the listener has closed
  ASSERT_TRUE(life.ListenerClosed());
  EXPECT_EQ(life.WaitPort(0ns), 0);
  port = std::async(std::launch::async, [&] { return life.WaitPort(60s); });
  life.End();
  EXPECT_EQ(port.get(), 0);

  // Stopped before Serve: no port will come, and the wait ends at once.
  ServerLife stopped;
  stopped.Stop();
  EXPECT_EQ(stopped.WaitPort(60s), 0);
}

TEST(ServerLife, WaitOutOfServeUntilServeReturns) {
  ServerLife life;
  life.WaitOutOfServe();  // not entered
  // Begin must come before the thread starts: until Serve is entered the wait returns at once, and
  // `out` would be set too early.
  ASSERT_EQ(life.Begin(), Start::kServe);
  std::atomic<bool> out{false};
  std::thread waiter([&] {
    life.WaitOutOfServe();
    out = true;
  });
  ASSERT_TRUE(life.Listen(8080));
  ASSERT_TRUE(life.Stop());
  ASSERT_TRUE(life.ListenerClosed());
  EXPECT_FALSE(out);  // over, but Serve has not returned
  life.End();
  // The join returns once End has released the waiter, so `out` is certain to be set when it is
  // read.
  waiter.join();
  EXPECT_TRUE(out);
}

}  // namespace
}  // namespace tz61
