#pragma once
// Time as the service sees it: a wall clock (for serial ages and log stamps)
// and a monotonic clock (for intervals, time-outs and the mismatch timer).
// Every unit that reads time takes a Clock&, so tests can drive time by hand.

#include <chrono>

namespace tz61 {

class StopSignal;

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

// Thread-safe: may be read from any task.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Wall() const = 0;
  virtual MonoTime Mono() const = 0;
  // Blocks until Mono() has reached `deadline` or `stop` is given, whichever
  // comes first. Returns true when it returned because of the stop signal.
  virtual bool WaitUntil(MonoTime deadline, const StopSignal& stop) const = 0;
  // Whether Mono() is the steady clock of the system, so that a wait for one
  // of its times may be handed to anything that waits on that clock.
  virtual bool IsRealTime() const { return false; }
};

// The real clocks of the system.
class SystemClock final : public Clock {
 public:
  WallTime Wall() const override { return std::chrono::system_clock::now(); }
  MonoTime Mono() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(MonoTime deadline, const StopSignal& stop) const override;
  bool IsRealTime() const override { return true; }
};

// The one real clock of the process.
const Clock& RealClock();

}  // namespace tz61
