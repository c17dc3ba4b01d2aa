#pragma once
// The life of the endpoint's server as one state machine: from its making to
// the return of Serve, through the listener's opening, a stop, the
// listener's close and the draining of its connections. Each transition is
// named after the event that makes it and says what the server does next;
// the server's threads (Serve's, Shutdown's callers', the I/O threads) meet
// only here. Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "service/util/clock.hpp"
#include "service/util/sync.hpp"

namespace tz61 {

class ServerLife {
 public:
  enum class State {
    kNew,        // Serve not entered yet
    kOpening,    // in Serve, opening the listener
    kListening,  // accepting connections
    // A stop came: from here on no connection is admitted.
    kStoppedBeforeServe,  // before Serve: Serve returns at once
    kStoppedOpening,      // while the listener was being opened: Serve closes it unused
    kStopping,            // while listening: the listener is being closed
    kDraining,            // the listener is closed, connections are left
    kOver,                // the listener is closed and no connection is left: the workers may go
    kEnded,               // Serve has returned
  };

  // What Serve does when it is entered.
  enum class Start {
    kServe,          // open the listener (now kOpening)
    kStopped,        // return success: a stop came first
    kStartedBefore,  // return an error: Serve was entered before
  };

  State state() const { return state_.load(std::memory_order_acquire); }

  // Serve is entered.
  Start Begin();
  // The listener is open on `port`. False when a stop came first: the
  // listener is then closed unused.
  bool Listen(uint16_t port);
  // A stop (Shutdown). True when it found the server listening: the caller
  // then closes the listener and the idle connections. False when there is
  // nothing to close (not listening yet, or stopped before).
  bool Stop();
  // A stop for a broken listener, with its error, which End returns.
  void Break(std::string error);
  // The accept loop has ended and closed the listener. True when serving is
  // over with it (no connection left): the caller lets the workers go.
  bool ListenerClosed();
  // Serve returns; the listener's error, when it broke.
  std::optional<std::string> End();

  // An accepted connection joins; false once a stop has come (the caller
  // closes it).
  bool Admit();
  // An admitted connection has ended. True when serving is over with it (the
  // listener closed, this the last connection): the caller lets the workers go.
  bool Leave();

  // Whether a stop has come (or Serve has returned): no new request, no
  // keep-alive. Cheap; the I/O threads ask at every request.
  bool stopping() const { return state() >= State::kStoppedBeforeServe; }

  // After a stop: until the listener is closed and no connection is left, or
  // `clock` has reached `deadline`. False when the deadline came first.
  bool WaitDrained(const Clock& clock, MonoTime deadline) const;
  // The port once listening (real time, at most `wait`); 0 when serving ended
  // or was stopped before it listened, or when `wait` passed first.
  uint16_t WaitPort(std::chrono::nanoseconds wait) const;
  // Until Serve is not running (not entered, or returned).
  void WaitOutOfServe() const;

 private:
  // Moves to `next` under the lock; wakes the waiters.
  void MoveLocked(State next);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Written under the lock; stopping() reads it without.
  std::atomic<State> state_{State::kNew};
  uint16_t port_ = 0;
  size_t connections_ = 0;
  std::optional<std::string> error_;
  // Given once a stop has come and nothing is left open; what WaitDrained
  // waits for on the clock.
  StopSignal drained_;
};

}  // namespace tz61
