/*
 * State changes under the mutex and waiters are notified after its release; waits test a
 * predicate, so neither an early signal nor a spurious wake-up misleads them.
 */
#include "service/util/sync.hpp"

namespace tz61 {

void StopSignal::Give() {
  {
    std::lock_guard lock(mutex_);
    given_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Given() const {
  std::lock_guard lock(mutex_);
  return given_;
}

bool StopSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  // Returns the predicate's last value, so a signal given right at the deadline still yields true.
  return cv_.wait_until(lock, deadline, [this] { return given_; });
}

void StopSignal::Wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return given_; });
}

void WaitGroup::Add(int n) {
  std::lock_guard lock(mutex_);
  count_ += n;
}

void WaitGroup::Done() {
  bool zero;
  {
    std::lock_guard lock(mutex_);
    zero = --count_ <= 0;
  }
  if (zero) cv_.notify_all();
}

void WaitGroup::Wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return count_ <= 0; });
}

}  // namespace tz61
