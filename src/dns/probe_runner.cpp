#include "dns/probe_runner.hpp"

#include <algorithm>

namespace tz61::dns {

ProbeRunner::~ProbeRunner() {
  stop_ = true;
  for (auto& w : workers_) w->go.release();
  for (auto& w : workers_) pthread_join(w->thread, nullptr);
}

void* ProbeRunner::Start(void* worker) {
  auto* self = static_cast<Worker*>(worker);
  self->runner->Work(*self);
  return nullptr;
}

void ProbeRunner::Work(Worker& self) {
  for (;;) {
    self.go.acquire();
    if (stop_) return;
    // Wake-ups spread as a binary tree: each woken thread wakes two more, so
    // a large round does not wait for one thread to wake every other.
    for (size_t child = 2 * self.position + 1; child <= 2 * self.position + 2 && child < wake_; ++child) {
      workers_[child]->go.release();
    }
    // Usually one call per thread; more only when the pool is short of threads.
    for (size_t at; (at = next_.fetch_add(1)) < count_;) (*task_)((*indexes_)[at]);
    if (active_.fetch_sub(1) == 1) done_.release();
  }
}

void ProbeRunner::RunAll(const std::vector<size_t>& indexes, const std::function<void(size_t)>& task) {
  if (indexes.empty()) return;
  if (workers_.size() < indexes.size()) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kProbeStackSize);
    while (workers_.size() < indexes.size()) {
      auto worker = std::make_unique<Worker>();
      worker->position = workers_.size();
      worker->runner = this;
      if (pthread_create(&worker->thread, &attr, &ProbeRunner::Start, worker.get()) != 0) {
        break;  // out of threads: the existing ones share the calls
      }
      workers_.push_back(std::move(worker));
    }
    pthread_attr_destroy(&attr);
  }
  if (workers_.empty()) {
    for (size_t i : indexes) task(i);
    return;
  }
  // Read by the woken threads only after their wake-up, and the round ends
  // only when every woken thread has left it, so nothing here is read late
  // (workers_ included: it grows only between rounds).
  indexes_ = &indexes;
  task_ = &task;
  count_ = indexes.size();
  next_ = 0;
  wake_ = std::min(workers_.size(), indexes.size());
  active_ = wake_;
  workers_[0]->go.release();
  done_.acquire();
}

}  // namespace tz61::dns
