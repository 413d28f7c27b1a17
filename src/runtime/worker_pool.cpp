// WorkerPool: thread start-up, joining a loop, spinning and sleeping between
// loops. The process-wide instance lives in pool_instance.cpp.

#include "runtime/worker_pool.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

namespace ringspot {
namespace {

constexpr std::size_t WORKER_STACK_BYTES = 2 * 1024 * 1024;
// How long a worker keeps looking for the next loop before it sleeps: a
// wake-up costs tens of microseconds, and callers that track a spot through
// frames call again soon. The caller waits for its helpers the same way.
constexpr auto LOOK_BEFORE_SLEEP = std::chrono::microseconds(50);
constexpr int SPINS_BETWEEN_CLOCK_READS = 64;

// The pool whose loop this thread is running: set for good on a worker, and
// on a caller for the time of its loop. A loop started there runs inline, so
// a task may start a loop of its own without waiting for itself.
thread_local const WorkerPool* running_loop_of = nullptr;

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins until `done()` holds or the look-before-sleep time has passed;
// returns whether it holds.
template <class Done>
bool spin_until(Done done) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    for (int i = 0; i < SPINS_BETWEEN_CLOCK_READS; ++i) {
      if (done()) return true;
      spin_pause();
    }
    if (std::chrono::steady_clock::now() - start >= LOOK_BEFORE_SLEEP) return done();
  }
}

}  // namespace

void ParallelLoop::run_tasks() noexcept {
  while (true) {
    const std::size_t task = next.fetch_add(1, std::memory_order_relaxed);
    if (task >= count) return;
    if (!failed.load(std::memory_order_relaxed)) {
      try {
        invoke(body, task);
      } catch (...) {
        std::lock_guard<std::mutex> hold(failure_lock);
        if (!failure) failure = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
    finished.fetch_add(1, std::memory_order_release);
  }
}

WorkerPool::WorkerPool(std::size_t thread_count) : count_(thread_count == 0 ? 1 : thread_count) {
  threads_ = static_cast<std::thread::native_handle_type*>(
      allocate_or_abort(sizeof(std::thread::native_handle_type) * count_));
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, WORKER_STACK_BYTES);
  // Workers take no signals: they stay with the interpreter's threads.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  int error = 0;
  for (; started_ < count_; ++started_) {
    error = pthread_create(&threads_[started_], &attributes, &WorkerPool::thread_entry, this);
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
  if (threads_ == nullptr) return;
  stopping_.store(true);
  epoch_.fetch_add(1);
  epoch_.notify_all();
  for (std::size_t i = 0; i < started_; ++i) pthread_join(threads_[i], nullptr);
  ::operator delete(static_cast<void*>(threads_));
  threads_ = nullptr;
}

void* WorkerPool::thread_entry(void* context) {
  auto* pool = static_cast<WorkerPool*>(context);
  mark_thread_unnamed();
  running_loop_of = pool;
  pool->worker_main();
  return nullptr;
}

void WorkerPool::wake_sleepers(std::size_t count) noexcept {
  if (count == 0 || sleepers_.load() == 0) return;
  for (std::size_t i = 0; i < count; ++i) epoch_.notify_one();
}

void WorkerPool::worker_main() noexcept {
  // Stopping is stored before the epoch is bumped, so a worker that reads
  // the bumped epoch as its first `seen` still sees that it must stop.
  std::uint32_t seen = epoch_.load();
  while (!stopping_.load()) {
    if (!spin_until([&] { return epoch_.load(std::memory_order_relaxed) != seen; })) {
      // Announce, re-check, sleep: a loop that starts after `seen` was read
      // changes the epoch, so the wait returns at once instead of losing it.
      sleepers_.fetch_add(1);
      if (epoch_.load() == seen && !stopping_.load()) epoch_.wait(seen);
      sleepers_.fetch_sub(1);
    }
    seen = epoch_.load();
    if (stopping_.load()) return;
    // Entering before reading the loop: the caller clears loop_ and then
    // waits for `inside_` to drain, so a loop read here is still alive.
    inside_.fetch_add(1);
    if (ParallelLoop* loop = loop_.load()) {
      const std::int64_t seats_before = loop->seats.fetch_sub(1);
      if (seats_before > 0) {
        // Wake-ups spread as a tree: each worker that joins wakes two more
        // while seats are left, so the caller pays for two wake-ups alone.
        wake_sleepers(static_cast<std::size_t>(std::min<std::int64_t>(2, seats_before - 1)));
        loop->run_tasks();
      }
    }
    inside_.fetch_sub(1);
  }
}

void WorkerPool::run_loop(ParallelLoop& loop, std::size_t helpers) {
  if (running_loop_of == this || helpers == 0) {
    loop.run_tasks();
    return;
  }
  std::lock_guard<std::mutex> one_at_a_time(call_lock_);
  struct RunningHere {
    const WorkerPool* outer;
    explicit RunningHere(const WorkerPool* pool) : outer(std::exchange(running_loop_of, pool)) {}
    ~RunningHere() { running_loop_of = outer; }
  } running_here(this);
  loop.seats.store(static_cast<std::int64_t>(helpers));
  loop_.store(&loop);
  epoch_.fetch_add(1);
  // Never more wake-ups than the loop has seats; spinning workers see the
  // new epoch without one.
  wake_sleepers(std::min<std::size_t>(2, helpers));
  loop.run_tasks();
  // Every task has been taken; wait for those still running elsewhere.
  const auto all_finished = [&] { return loop.finished.load(std::memory_order_acquire) == loop.count; };
  while (!spin_until(all_finished)) std::this_thread::yield();
  loop_.store(nullptr);
  const auto nobody_inside = [&] { return inside_.load() == 0; };
  while (!spin_until(nobody_inside)) std::this_thread::yield();
}

}  // namespace ringspot
