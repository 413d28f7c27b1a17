// WorkerPool: thread start-up, queues, stealing and sleeping. The process-wide
// instance lives in pool_instance.cpp.

#include "runtime/worker_pool.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <new>

namespace ringspot {
namespace {

constexpr std::size_t WORKER_STACK_BYTES = 2 * 1024 * 1024;
// How long a thread without work keeps looking before it sleeps: a wake-up
// costs tens of microseconds, often more than a whole piece of a search.
constexpr auto LOOK_BEFORE_SLEEP = std::chrono::microseconds(5);
constexpr int SPINS_BEFORE_SLEEP = 64;  // rounds between two looks at the clock

thread_local WorkerContext* this_worker = nullptr;

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

OutsideWaiter& OutsideWaiter::of_this_thread() {
  thread_local OutsideWaiter waiter;
  return waiter;
}

void OutsideWaiter::wait_and_reset() {
  std::unique_lock<std::mutex> hold(lock);
  condition.wait(hold, [this] { return finished; });
  finished = false;
}

void OutsideWaiter::signal() {
  std::lock_guard<std::mutex> hold(lock);
  finished = true;
  condition.notify_one();
}

WorkerPool::WorkerPool(std::size_t thread_count) : count_(thread_count == 0 ? 1 : thread_count) {
  void* storage = allocate_or_abort(sizeof(WorkerContext) * count_);
  workers_ = static_cast<WorkerContext*>(storage);
  for (std::size_t i = 0; i < count_; ++i) {
    auto* context = new (&workers_[i]) WorkerContext();
    context->pool = this;
    context->index = i;
  }

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, WORKER_STACK_BYTES);
  // Workers take no signals: they stay with the interpreter's threads.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  int error = 0;
  for (; started_ < count_; ++started_) {
    error = pthread_create(&workers_[started_].thread, &attributes, &WorkerPool::thread_entry, &workers_[started_]);
    if (error != 0) break;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    const std::size_t failed = started_;
    stop_and_join();
    throw PoolStartFailure{failed, count_, error};
  }
}

WorkerPool::~WorkerPool() { stop_and_join(); }

void WorkerPool::stop_and_join() noexcept {
  if (workers_ == nullptr) return;
  stopping_.store(true);
  work_epoch_.fetch_add(1);
  work_epoch_.notify_all();
  for (std::size_t i = 0; i < started_; ++i) pthread_join(workers_[i].thread, nullptr);
  for (std::size_t i = 0; i < count_; ++i) workers_[i].~WorkerContext();
  ::operator delete(static_cast<void*>(workers_));
  workers_ = nullptr;
}

void* WorkerPool::thread_entry(void* context) {
  auto& self = *static_cast<WorkerContext*>(context);
  mark_thread_unnamed();
  this_worker = &self;
  // Task failures travel inside their jobs; anything reaching here is the
  // pool's own machinery failing, which nothing can recover from.
  try {
    self.pool->worker_main(self);
  } catch (...) {
    abort_with_message("ringspot: unexpected failure detected in the worker pool; aborting the process");
  }
  return nullptr;
}

WorkerContext* WorkerPool::current_worker() const noexcept {
  WorkerContext* self = this_worker;
  return self != nullptr && self->pool == this ? self : nullptr;
}

void WorkerPool::notify_new_work(bool wake_all) {
  work_epoch_.fetch_add(1);
  if (sleepers_.load() == 0) return;
  if (wake_all) {
    work_epoch_.notify_all();
  } else {
    work_epoch_.notify_one();
  }
}

void WorkerPool::push_local(WorkerContext& self, Job* job) {
  {
    std::lock_guard<std::mutex> hold(self.lock);
    self.jobs.push_back(job);
    self.queued.store(static_cast<std::uint32_t>(self.jobs.size()));
  }
  notify_new_work(false);
}

bool WorkerPool::pop_if_last(WorkerContext& self, Job* job) {
  std::lock_guard<std::mutex> hold(self.lock);
  if (self.jobs.empty() || self.jobs.back() != job) return false;
  self.jobs.pop_back();
  self.queued.store(static_cast<std::uint32_t>(self.jobs.size()));
  return true;
}

void WorkerPool::hand_in(Job* job) {
  {
    std::lock_guard<std::mutex> hold(injector_lock_);
    injector_.push_back(job);
    injected_.store(static_cast<std::uint32_t>(injector_.size()));
  }
  // Work handed in starts a search that will soon give every worker a share:
  // waking them all at once saves the chain of one wake-up per fork.
  notify_new_work(true);
}

// Own work newest first, then work handed in, then the oldest work of others.
// The length hints are read before any lock is taken, so idle lookers leave
// the locks of busy workers alone. A push stores its hint before it bumps the
// work epoch, so a sleeper's re-check after reading the epoch sees it.
Job* WorkerPool::find_work(WorkerContext& self) {
  if (self.queued.load() > 0) {
    std::lock_guard<std::mutex> hold(self.lock);
    if (!self.jobs.empty()) {
      Job* job = self.jobs.back();
      self.jobs.pop_back();
      self.queued.store(static_cast<std::uint32_t>(self.jobs.size()));
      return job;
    }
  }
  if (injected_.load() > 0) {
    std::lock_guard<std::mutex> hold(injector_lock_);
    if (!injector_.empty()) {
      Job* job = injector_.front();
      injector_.pop_front();
      injected_.store(static_cast<std::uint32_t>(injector_.size()));
      return job;
    }
  }
  for (std::size_t k = 1; k < count_; ++k) {
    WorkerContext& victim = workers_[(self.index + k) % count_];
    if (victim.queued.load() == 0) continue;
    // A victim busy with its own deque is skipped: whatever it holds, it runs
    // itself if nobody steals it, so skipping never strands work.
    std::unique_lock<std::mutex> hold(victim.lock, std::try_to_lock);
    if (hold.owns_lock() && !victim.jobs.empty()) {
      Job* job = victim.jobs.front();
      victim.jobs.pop_front();
      victim.queued.store(static_cast<std::uint32_t>(victim.jobs.size()));
      return job;
    }
  }
  return nullptr;
}

bool WorkerPool::run_one_or_spin(WorkerContext& self, IdleSpell& idle) {
  if (Job* job = find_work(self)) {
    job->run(job, self);
    idle.rounds = 0;
    idle.since.reset();
    return true;
  }
  if (++idle.rounds % SPINS_BEFORE_SLEEP != 0) {
    spin_pause();
    return true;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!idle.since) idle.since = now;
  if (now - *idle.since < LOOK_BEFORE_SLEEP) {
    std::this_thread::yield();
    return true;
  }
  idle.rounds = 0;
  idle.since.reset();
  return false;
}

void WorkerPool::wait_until_done(WorkerContext& self, const std::atomic<std::uint32_t>& done) {
  IdleSpell idle;
  while (true) {
    const std::uint32_t seen = self.wake.load(std::memory_order_acquire);
    if (done.load(std::memory_order_acquire) != 0) return;
    if (run_one_or_spin(self, idle)) continue;
    // The thief bumps `wake` after it sets `done`, so this cannot miss it.
    self.wake.wait(seen, std::memory_order_acquire);
  }
}

void WorkerPool::worker_main(WorkerContext& self) {
  IdleSpell idle;
  while (!stopping_.load()) {
    if (run_one_or_spin(self, idle)) continue;
    // Announce, re-check, sleep: a push after the epoch was read changes it,
    // so the wait returns at once instead of losing the wake-up.
    const std::uint32_t epoch = work_epoch_.load();
    sleepers_.fetch_add(1);
    if (Job* job = find_work(self)) {
      sleepers_.fetch_sub(1);
      job->run(job, self);
      continue;
    }
    if (!stopping_.load()) work_epoch_.wait(epoch);
    sleepers_.fetch_sub(1);
  }
}

}  // namespace ringspot
