#pragma once
// The event loop of the collection task: the metric sources' asynchronous I/O
// (the probes of a round, the registry requests, the timers that close idle
// kept-alive connections) runs on it. It has no thread of its own: handlers
// run on the thread that is inside one of the Run calls, and one thread at a
// time may be. In the service that is the collection task, while a source
// collects and while the loop waits for the next tick, so a timer fires on
// time even between ticks.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "service/util/clock.hpp"
#include "service/util/sync.hpp"

namespace tz61 {

class LoopTimer;

class EventLoop {
 public:
  // `clock` says when a wait for the next tick is over; with a clock of the
  // system's steady time (RealClock), handlers run as they come during that
  // wait; with a hand-driven clock (tests), the handlers ready at each look
  // at the clock run, and the wait itself is the clock's.
  explicit EventLoop(const Clock& clock = RealClock());
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Where the sources make their sockets. Objects made on it must go before
  // the loop does. Timers are LoopTimers, made on the loop itself.
  boost::asio::io_context& context() { return context_; }

  // The clock that the loop's timers and waits follow.
  const Clock& clock() const { return clock_; }

  // Runs handlers, waiting for them as needed, until `done` holds; it is
  // looked at before the first handler and after each one. The caller has
  // started the operations that make it hold, each bounded by its own timer.
  void RunUntil(const std::function<bool()>& done);

  // Runs handlers until the loop's clock reaches `deadline` or `stop` is
  // given; true when it returned because of the stop. A stop given from
  // another thread is seen at once only when the giver also calls Wake.
  bool RunUntil(MonoTime deadline, const StopSignal& stop);

  // Thread-safe: makes the thread inside RunUntil look at its stop signal.
  void Wake();

 private:
  friend class LoopTimer;
  // Under a hand-driven clock: hands the timers whose time has come their
  // handlers. Runs whenever the loop runs handlers.
  void FireDue();

  const Clock& clock_;
  std::vector<LoopTimer*> waiting_;  // hand-driven timers with a wait under way
  boost::asio::io_context context_{1};
  // The loop never runs out of work, so that the Run calls wait instead of
  // returning when nothing is pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};

// A timer of the event loop, on the loop's clock. With the system's steady
// clock it is an Asio timer; with a hand-driven clock, its wait ends at the
// loop's first look at the clock once the clock has reached its time (the
// loop looks whenever it runs handlers, and every millisecond while it waits
// for them), so that tests move every time-out on by moving the clock. Like
// Asio's timer: a new expiry or Cancel ends a wait under way with
// operation_aborted, and so does the timer's end. On the loop's thread only.
class LoopTimer {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  explicit LoopTimer(EventLoop& loop);
  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // The loop's clock now.
  MonoTime Now() const { return loop_.clock_.Mono(); }
  void ExpiresAt(MonoTime when);
  void ExpiresAfter(std::chrono::nanoseconds wait) { ExpiresAt(Now() + wait); }
  MonoTime expiry() const { return expiry_; }
  void Cancel();

  // Waits until the expiry: a callback of an error code, or an Asio
  // completion token (use_awaitable and the like).
  template <class Token>
  auto AsyncWait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { Wait(Handler(std::move(handler))); }, token);
  }

 private:
  friend class EventLoop;
  void Wait(Handler handler);
  // Hands the waiting handler `ec`, through the loop.
  void Complete(const boost::system::error_code& ec);

  EventLoop& loop_;
  MonoTime expiry_ = MonoTime::max();
  std::optional<boost::asio::steady_timer> real_;  // with the system's clock
  // With a hand-driven clock. Boost 1.81's move assignment of the handler
  // type recurses without end: it is only ever made in place.
  std::optional<Handler> waiting_;
};

}  // namespace tz61
