/*
 * Guards state, port, connection count and listener error with one mutex, so that each event is
 * judged against the state that the previous one left. Serve's side runs Begin, Listen,
 * ListenerClosed and End, while Stop and Break can cut in between, and each admitted connection
 * owes one Leave. Closing the listener and emptying the count can come in either order; whichever
 * comes second makes the move to kOver.
 */
#include "service/http/server_life.hpp"

namespace tz61 {
namespace {

using State = ServerLife::State;

// Nothing is open and nothing will open again: what a shutdown waits for.
bool Drained(State state) {
  return state == State::kStoppedBeforeServe || state == State::kStoppedOpening || state == State::kOver ||
         state == State::kEnded;
}

bool Listening(State state) { return state == State::kListening || state == State::kStopping; }

}  // namespace

void ServerLife::MoveLocked(State next) {
  // The state is stored before the waiters are woken, since their predicates read it again; the
  // release store pairs with the acquire load in state(), which may run without the lock.
  state_.store(next, std::memory_order_release);
  if (Drained(next)) drained_.Give();
  changed_.notify_all();
}

ServerLife::Start ServerLife::Begin() {
  std::lock_guard lock(mutex_);
  switch (state()) {
    case State::kNew:
      MoveLocked(State::kOpening);
      return Start::kServe;
    case State::kStoppedBeforeServe:
      return Start::kStopped;
    default:
      return Start::kStartedBefore;
  }
}

bool ServerLife::Listen(uint16_t port) {
  std::lock_guard lock(mutex_);
  if (state() != State::kOpening) return false;
  port_ = port;
  MoveLocked(State::kListening);
  return true;
}

bool ServerLife::Stop() {
  std::lock_guard lock(mutex_);
  switch (state()) {
    case State::kNew:
      MoveLocked(State::kStoppedBeforeServe);
      return false;
    case State::kOpening:
      MoveLocked(State::kStoppedOpening);
      return false;
    case State::kListening:
      MoveLocked(State::kStopping);
      return true;
    default:
      return false;
  }
}

void ServerLife::Break(std::string error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
  if (state() == State::kListening) MoveLocked(State::kStopping);
}

bool ServerLife::ListenerClosed() {
  std::lock_guard lock(mutex_);
  if (!Listening(state())) return false;
  port_ = 0;
  // With two connections left this gives kDraining; the Leave that takes the count from 1 to 0
  // then moves to kOver and returns true.
  MoveLocked(connections_ == 0 ? State::kOver : State::kDraining);
  return state() == State::kOver;
}

std::optional<std::string> ServerLife::End() {
  std::lock_guard lock(mutex_);
  port_ = 0;
  MoveLocked(State::kEnded);
  return error_;
}

bool ServerLife::Admit() {
  std::lock_guard lock(mutex_);
  if (state() != State::kListening) return false;
  ++connections_;
  return true;
}

bool ServerLife::Leave() {
  std::lock_guard lock(mutex_);
  --connections_;
  if (connections_ != 0 || state() != State::kDraining) return false;
  MoveLocked(State::kOver);
  return true;
}

bool ServerLife::WaitDrained(const Clock& clock, MonoTime deadline) const {
  clock.WaitUntil(deadline, drained_);
  return drained_.Given();
}

uint16_t ServerLife::WaitPort(std::chrono::nanoseconds wait) const {
  std::unique_lock lock(mutex_);
  // kStopping still yields the port, which stays set until ListenerClosed clears it.
  changed_.wait_for(lock, wait, [&] {
    const State s = state();
    return Listening(s) || s == State::kEnded || s == State::kStoppedBeforeServe;
  });
  return Listening(state()) ? port_ : 0;
}

void ServerLife::WaitOutOfServe() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    const State s = state();
    return s == State::kNew || s == State::kStoppedBeforeServe || s == State::kEnded;
  });
}

}  // namespace tz61
