// WorkerPool: a work-stealing fork-join pool of plain threads, with no Python
// in it. A fork pushes its right half as a record in the forking thread's
// frame onto that worker's deque; idle workers steal the oldest record of
// another worker. A thread outside the pool hands a whole fork-join in through
// the injector and sleeps on its own wait object until a worker has run it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "runtime/failure.h"
#include "runtime/reporting_allocator.h"

namespace ringspot {

class WorkerPool;
struct WorkerContext;

// A unit of pool work: the right half of a fork, or a handed-in fork-join.
// `run` is called exactly once, by the thread that takes the job.
struct Job {
  void (*run)(Job* self, WorkerContext& worker) = nullptr;
};

// What one worker owns. Cache-line aligned so that workers do not share lines.
struct alignas(64) WorkerContext {
  WorkerPool* pool = nullptr;
  std::size_t index = 0;
  std::mutex lock;  // guards `jobs`
  std::deque<Job*, ReportingAllocator<Job*>> jobs;
  // The length of `jobs`, written under `lock`: lets a looker skip an empty
  // deque without taking its lock.
  std::atomic<std::uint32_t> queued{0};
  // Bumped by a thief that finished one of this worker's jobs; the worker
  // sleeps on it while it waits for a stolen half.
  std::atomic<std::uint32_t> wake{0};
  std::thread::native_handle_type thread{};
};
static_assert(sizeof(WorkerContext) % 64 == 0, "worker state must fill whole cache lines");

// A pool whose threads could not all be started: the one that failed (from
// 0), how many were asked for, and the OS error code.
struct PoolStartFailure {
  std::size_t which;
  std::size_t count;
  int code;
};

class WorkerPool {
 public:
  // Starts `thread_count` workers (2 MiB stacks, no names). Throws
  // PoolStartFailure when one cannot be started; those already started stop.
  explicit WorkerPool(std::size_t thread_count);
  // Stops and joins the workers. The process-wide pool is never destroyed.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The pool of the process, created on first use with the thread count of
  // the environment (read once). A failed creation is not retried: every
  // later call fails too. A child made by fork() starts a fresh pool, also
  // after the parent's creation failed. Defined in pool_instance.cpp.
  static WorkerPool& instance();

  std::size_t thread_count() const noexcept { return count_; }

  // Runs left(moved) and right(moved), possibly in parallel, and returns both
  // results, left first. `moved` is true exactly when the task runs on another
  // thread than the one that forked it, or when the fork-join was handed in
  // from outside the pool. A failure is raised once both tasks have finished;
  // if both fail, the left one's failure wins.
  template <class Left, class Right>
  auto fork_join(Left&& left, Right&& right);

 private:
  template <class Task>
  struct ForkedJob;
  template <class Left, class Right>
  struct HandedInJob;

  WorkerContext* current_worker() const noexcept;
  template <class Left, class Right>
  auto fork_join_on(WorkerContext& self, Left& left, Right& right, bool handed_in);

  void push_local(WorkerContext& self, Job* job);
  bool pop_if_last(WorkerContext& self, Job* job);
  void hand_in(Job* job);
  Job* find_work(WorkerContext& self);
  // A thread's current stretch without work.
  struct IdleSpell {
    int rounds = 0;
    std::optional<std::chrono::steady_clock::time_point> since;
  };
  // Runs one job if there is one, else spins once; false once it is time to sleep.
  bool run_one_or_spin(WorkerContext& self, IdleSpell& idle);
  // Runs other work until `done` is set, then returns.
  void wait_until_done(WorkerContext& self, const std::atomic<std::uint32_t>& done);
  void notify_new_work(bool wake_all);
  void worker_main(WorkerContext& self);
  void stop_and_join() noexcept;
  static void* thread_entry(void* context);

  std::size_t count_ = 0;
  WorkerContext* workers_ = nullptr;
  std::size_t started_ = 0;
  std::mutex injector_lock_;
  std::deque<Job*, ReportingAllocator<Job*>> injector_;
  std::atomic<std::uint32_t> injected_{0};  // the length of injector_, written under its lock
  std::atomic<std::uint32_t> work_epoch_{0};  // bumped on every push; sleepers wait on it
  std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<bool> stopping_{false};
};

// The wait object of a thread outside the pool: lock, condition, flag. One
// per thread, reused by its later hand-ins.
struct OutsideWaiter {
  std::mutex lock;
  std::condition_variable condition;
  bool finished = false;

  static OutsideWaiter& of_this_thread();
  void wait_and_reset();
  void signal();
};

template <class Task>
struct WorkerPool::ForkedJob : Job {
  using Result = std::invoke_result_t<Task&, bool>;

  ForkedJob(Task& task, WorkerContext& owner, bool handed_in) : task(task), owner(owner), handed_in(handed_in) {
    run = &execute;
  }

  void run_here(bool moved) {
    try {
      result.emplace(task(moved));
    } catch (...) {
      failure = std::current_exception();
    }
  }

  static void execute(Job* job, WorkerContext& worker) {
    auto& self = *static_cast<ForkedJob*>(job);
    WorkerContext& owner = self.owner;  // read before `done`: the record dies with it
    self.run_here(self.handed_in || &worker != &owner);
    self.done.store(1, std::memory_order_release);
    owner.wake.fetch_add(1, std::memory_order_release);
    owner.wake.notify_one();
  }

  Task& task;
  WorkerContext& owner;
  bool handed_in;
  std::optional<Result> result;
  std::exception_ptr failure;
  std::atomic<std::uint32_t> done{0};
};

template <class Left, class Right>
auto WorkerPool::fork_join_on(WorkerContext& self, Left& left, Right& right, bool handed_in) {
  using LeftResult = std::invoke_result_t<Left&, bool>;
  ForkedJob<Right> pending(right, self, handed_in);
  push_local(self, &pending);

  std::optional<LeftResult> left_result;
  std::exception_ptr left_failure;
  try {
    left_result.emplace(left(handed_in));
  } catch (...) {
    left_failure = std::current_exception();
  }
  if (pop_if_last(self, &pending)) {
    pending.run_here(handed_in);
  } else {
    wait_until_done(self, pending.done);
  }
  if (left_failure) std::rethrow_exception(left_failure);
  if (pending.failure) std::rethrow_exception(pending.failure);
  return std::pair<LeftResult, typename ForkedJob<Right>::Result>(std::move(*left_result),
                                                                  std::move(*pending.result));
}

template <class Left, class Right>
struct WorkerPool::HandedInJob : Job {
  using Results = decltype(std::declval<WorkerPool&>().fork_join_on(std::declval<WorkerContext&>(),
                                                                    std::declval<Left&>(),
                                                                    std::declval<Right&>(), true));

  HandedInJob(WorkerPool& pool, Left& left, Right& right, OutsideWaiter& waiter)
      : pool(pool), left(left), right(right), waiter(waiter) {
    run = &execute;
  }

  static void execute(Job* job, WorkerContext& worker) {
    auto& self = *static_cast<HandedInJob*>(job);
    OutsideWaiter& waiter = self.waiter;  // the record dies once the waiter is signalled
    try {
      self.results.emplace(self.pool.fork_join_on(worker, self.left, self.right, true));
    } catch (...) {
      self.failure = std::current_exception();
    }
    waiter.signal();
  }

  WorkerPool& pool;
  Left& left;
  Right& right;
  OutsideWaiter& waiter;
  std::optional<Results> results;
  std::exception_ptr failure;
};

template <class Left, class Right>
auto WorkerPool::fork_join(Left&& left, Right&& right) {
  if (WorkerContext* self = current_worker()) return fork_join_on(*self, left, right, false);
  using Task = HandedInJob<std::remove_reference_t<Left>, std::remove_reference_t<Right>>;
  OutsideWaiter& waiter = OutsideWaiter::of_this_thread();
  Task job(*this, left, right, waiter);
  hand_in(&job);
  waiter.wait_and_reset();
  if (job.failure) std::rethrow_exception(job.failure);
  return std::move(*job.results);
}

}  // namespace ringspot
