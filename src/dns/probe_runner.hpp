#pragma once
// Runs the probes of one round at the same time, one thread each. The
// threads are kept between rounds and ticks, parked, so a round costs a
// wake-up per probe rather than a thread start.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <semaphore>
#include <vector>

namespace tz61::dns {

// The stack of each probe thread. A probe (the exchange, ldns_rr2str of an
// answer, a warning line) touches about 12-20 KiB; the default of 8 MiB per
// thread only costs address space, 8 MiB per row of the table.
inline constexpr size_t kProbeStackSize = 256 * 1024;

// RunAll is called from one task (the collection task) only, never beside
// itself.
class ProbeRunner {
 public:
  ProbeRunner() = default;
  ProbeRunner(const ProbeRunner&) = delete;
  ProbeRunner& operator=(const ProbeRunner&) = delete;
  // Ends and joins the parked threads.
  ~ProbeRunner();

  // Calls task(i) for every i of `indexes`, each on a thread of its own, all
  // at once, and returns when every call has returned. Grows the pool to
  // indexes.size() threads first; if the system refuses more threads, the
  // ones it has share the calls, one after another each (with none at all,
  // the caller makes the calls itself).
  void RunAll(const std::vector<size_t>& indexes, const std::function<void(size_t)>& task);

  size_t Threads() const { return workers_.size(); }

 private:
  struct Worker {
    std::binary_semaphore go{0};
    size_t position = 0;  // index in workers_
    ProbeRunner* runner = nullptr;
    pthread_t thread{};
  };
  static void* Start(void* worker);
  void Work(Worker& self);

  std::vector<std::unique_ptr<Worker>> workers_;
  // The round in progress; written by RunAll before it wakes the workers.
  const std::vector<size_t>* indexes_ = nullptr;
  const std::function<void(size_t)>* task_ = nullptr;
  size_t count_ = 0;
  size_t wake_ = 0;  // threads taking part in the round: workers_[0, wake_)
  std::atomic<size_t> next_{0};    // position in indexes_ of the next call to take
  std::atomic<size_t> active_{0};  // woken threads that have not yet left the round
  std::binary_semaphore done_{0};  // given by the thread that brings active_ to 0
  std::atomic<bool> stop_{false};
};

}  // namespace tz61::dns
