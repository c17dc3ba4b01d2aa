#include "service/util/event_loop.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace tz61 {

EventLoop::EventLoop(const Clock& clock) : clock_(clock), work_(boost::asio::make_work_guard(context_)) {}

void EventLoop::RunUntil(const std::function<bool()>& done) {
  if (clock_.IsRealTime()) {
    while (!done()) context_.run_one();
    return;
  }
  for (;;) {
    FireDue();
    if (done()) return;
    context_.run_one_for(std::chrono::milliseconds(1));
  }
}

bool EventLoop::RunUntil(MonoTime deadline, const StopSignal& stop) {
  if (!clock_.IsRealTime()) {
    FireDue();
    context_.poll();
    const bool stopped = clock_.WaitUntil(deadline, stop);
    FireDue();
    context_.poll();
    return stopped;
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

void EventLoop::FireDue() {
  const MonoTime now = clock_.Mono();
  const std::vector<LoopTimer*> waiting = waiting_;  // a handler may arm timers anew
  for (LoopTimer* timer : waiting) {
    if (timer->expiry_ <= now && std::find(waiting_.begin(), waiting_.end(), timer) != waiting_.end()) {
      timer->Complete({});
    }
  }
}

LoopTimer::LoopTimer(EventLoop& loop) : loop_(loop) {
  if (loop_.clock_.IsRealTime()) real_.emplace(loop_.context_);
}

LoopTimer::~LoopTimer() { Cancel(); }

void LoopTimer::ExpiresAt(MonoTime when) {
  expiry_ = when;
  if (real_) {
    real_->expires_at(when);
  } else {
    Complete(boost::asio::error::operation_aborted);
  }
}

void LoopTimer::Cancel() {
  if (real_) {
    real_->cancel();
  } else {
    Complete(boost::asio::error::operation_aborted);
  }
}

void LoopTimer::Wait(Handler handler) {
  if (real_) {
    real_->async_wait(std::move(handler));
    return;
  }
  Complete(boost::asio::error::operation_aborted);
  waiting_.emplace(std::move(handler));
  loop_.waiting_.push_back(this);
}

void LoopTimer::Complete(const boost::system::error_code& ec) {
  if (!waiting_) return;
  std::erase(loop_.waiting_, this);
  Handler handler(std::move(*waiting_));
  waiting_.reset();
  boost::asio::post(loop_.context_, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

}  // namespace tz61
