#pragma once
// The event loop of the collection task: the metric sources' asynchronous I/O
// (the probes of a round, the registry requests, the timers that close idle
// kept-alive connections) runs on it. It has no thread of its own: handlers
// run on the thread that is inside one of the Run calls, and one thread at a
// time may be. In the service that is the collection task, while a source
// collects and while the loop waits for the next tick, so a timer fires on
// time even between ticks.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>

#include "service/util/clock.hpp"
#include "service/util/sync.hpp"

namespace tz61 {

class EventLoop {
 public:
  // `clock` says when a wait for the next tick is over; with a clock of the
  // system's steady time (RealClock), handlers run as they come during that
  // wait; with a hand-driven clock (tests), the handlers ready at each look
  // at the clock run, and the wait itself is the clock's.
  explicit EventLoop(const Clock& clock = RealClock());
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Where the sources make their sockets and timers. Objects made on it must
  // go before the loop does.
  boost::asio::io_context& context() { return context_; }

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
  const Clock& clock_;
  boost::asio::io_context context_{1};
  // The loop never runs out of work, so that the Run calls wait instead of
  // returning when nothing is pending.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};

}  // namespace tz61
