#include "support/test_support.hpp"

#include <thread>

namespace tz61::testing {

ManualClock::ManualClock(WallTime wall) : wall_(wall), mono_(MonoTime(std::chrono::hours(1000))) {}

WallTime ManualClock::Wall() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

MonoTime ManualClock::Mono() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

bool ManualClock::WaitUntil(MonoTime deadline, const StopSignal& stop) const {
  ++waiters_;
  for (;;) {
    // Read before the time is checked: if Advance comes in between, the older number is recorded
    // below and Settled() stays false until the next round.
    const uint64_t generation = generation_.load();
    if (stop.Given()) {
      --waiters_;
      return true;
    }
    if (Mono() >= deadline) {
      --waiters_;
      return false;
    }
    seen_generation_ = generation;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mutex_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
  // Raised only after the time has moved; the other way round, a waiter could record the new
  // generation after looking at the old time.
  ++generation_;
}

bool ManualClock::Settled() const { return waiters_.load() > 0 && seen_generation_.load() == generation_.load(); }

bool ManualClock::AwaitSettled() const {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Settled() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return Settled();
}

// Monotonic time stays put, so no waiter's deadline is affected.
void ManualClock::SetWall(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

CapturedLog::CapturedLog(const Clock& clock, bool terminal)
    : logger_(LogSink{
                  [this](std::string_view line) {
                    std::lock_guard lock(mutex_);
                    lines_.emplace_back(line);
                  },
                  [terminal] { return terminal; },
                  [this](int status) { exit_status_ = status; },
                  [] { return false; },
              },
              clock) {}

std::vector<std::string> CapturedLog::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string CapturedLog::Text() const {
  std::string all;
  for (const auto& l : Lines()) all += l;
  return all;
}

void CapturedLog::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace tz61::testing
