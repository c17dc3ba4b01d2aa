#include "service/util/event_loop.hpp"

#include <boost/asio/post.hpp>

namespace tz61 {

EventLoop::EventLoop(const Clock& clock) : clock_(clock), work_(boost::asio::make_work_guard(context_)) {}

void EventLoop::RunUntil(const std::function<bool()>& done) {
  while (!done()) context_.run_one();
}

bool EventLoop::RunUntil(MonoTime deadline, const StopSignal& stop) {
  if (!clock_.IsRealTime()) {
    context_.poll();
    return clock_.WaitUntil(deadline, stop);
  }
  for (;;) {
    if (stop.Given()) return true;
    if (clock_.Mono() >= deadline) return false;
    context_.run_one_until(deadline);
  }
}

void EventLoop::Wake() {
  boost::asio::post(context_, [] {});
}

}  // namespace tz61
