#pragma once
// Small synchronisation primitives shared by the main task and the
// collection task: a one-shot stop signal and a completion counter.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tz61 {

// One-shot signal without a value: once given it stays given, and every wait
// on it ends at once from then on. Thread-safe.
class StopSignal {
 public:
  void Give();
  bool Given() const;
  // Waits until the signal is given or the steady-clock deadline passes.
  // Returns true when the signal is given.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  void Wait() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool given_ = false;
};

// Completion counter (wait group): Add before a task starts, Done when it
// ends, Wait until the count is zero. Thread-safe.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace tz61
