#pragma once
// Shared test helpers: a clock driven by hand and a logger whose lines are
// captured in memory.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "service/log/log.hpp"
#include "service/util/clock.hpp"
#include "service/util/sync.hpp"

namespace tz61::testing {

// A clock that moves only when the test says so. WaitUntil returns once the
// test has advanced the clock past the deadline or the stop is given.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall = WallTime(std::chrono::seconds(1'800'000'000)));
  WallTime Wall() const override;
  MonoTime Mono() const override;
  bool WaitUntil(MonoTime deadline, const StopSignal& stop) const override;

  void Advance(std::chrono::nanoseconds d);
  void SetWall(WallTime wall);
  // Number of threads currently blocked in WaitUntil.
  int Waiters() const { return waiters_.load(); }
  // True when a thread waits in WaitUntil and has looked at the clock since
  // the last Advance (so it has decided to keep waiting).
  bool Settled() const;
  // Blocks (up to 10 s of real time) until Settled(); returns Settled().
  bool AwaitSettled() const;

 private:
  mutable std::mutex mutex_;
  WallTime wall_;
  MonoTime mono_;
  mutable std::atomic<int> waiters_{0};
  std::atomic<uint64_t> generation_{0};
  mutable std::atomic<uint64_t> seen_generation_{~uint64_t{0}};
};

// A logger writing into memory, never a terminal; Fatal records the exit
// status instead of exiting.
class CapturedLog {
 public:
  explicit CapturedLog(const Clock& clock = RealClock(), bool terminal = false);
  Logger& logger() { return logger_; }
  std::vector<std::string> Lines() const;
  std::string Text() const;
  int ExitStatus() const { return exit_status_.load(); }  // -1 when none
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::atomic<int> exit_status_{-1};
  Logger logger_;
};

}  // namespace tz61::testing
