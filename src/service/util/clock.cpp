/*
 * Hands the system clock's waits to the stop signal and keeps one shared instance.
 */
#include "service/util/clock.hpp"

#include "service/util/sync.hpp"

namespace tz61 {

bool SystemClock::WaitUntil(MonoTime deadline, const StopSignal& stop) const { return stop.WaitUntil(deadline); }

const Clock& RealClock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace tz61
