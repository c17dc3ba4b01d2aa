/*
 * Runs the io_context on the calling thread; the empty handler Wake posts makes a blocked
 * run_one_until return, so the loop looks at its stop signal again.
 */
#include "service/util/event_loop.hpp"

#include <boost/asio/post.hpp>

namespace tz61 {

EventLoop::EventLoop() : work_(boost::asio::make_work_guard(context_)) {}

void EventLoop::RunUntil(const std::function<bool()>& done) {
  while (!done()) context_.run_one();
}

bool EventLoop::RunUntil(MonoTime deadline, const StopSignal& stop) {
  for (;;) {
    if (stop.Given()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    context_.run_one_until(deadline);
  }
}

void EventLoop::Wake() {
  boost::asio::post(context_, [] {});
}

}  // namespace tz61
