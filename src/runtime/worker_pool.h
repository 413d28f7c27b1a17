// WorkerPool: plain threads that run flat parallel loops for a caller outside
// the pool, with no Python in it. A loop is a count of independent tasks; the
// caller takes tasks itself and lets as many workers join as the loop can
// use, each taking the next task from one shared counter until none is left.
// Nothing nests and nothing recurses, so no thread's stack grows with the work.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "runtime/failure.h"
#include "runtime/reporting_allocator.h"

namespace ringspot {

// A pool whose threads could not all be started: the one that failed (from
// 0), how many were asked for, and the OS error code.
struct PoolStartFailure {
  std::size_t which;
  std::size_t count;
  int code;
};

// A question a long loop asks on its caller's thread about every `interval`:
// whether to stop. The caller's clock starts when the loop does.
struct LoopPoll {
  bool (*stop_requested)(void* context) = nullptr;
  void* context = nullptr;
  std::int64_t interval_nanoseconds = 50'000'000;
  // When the caller asked last; kept across the loops of one search.
  mutable std::int64_t last_asked = 0;
  // Whether to stop, asking only when the interval has passed. A poll that
  // throws is a failure of the caller's task.
  bool stop_now() const;
};

// One parallel loop, in the caller's frame for the time of the call. Workers
// touch it only between entering and leaving the pool's `inside_` count, and
// the caller returns only once that count is back to zero.
struct ParallelLoop {
  void (*invoke)(void* body, std::size_t task) = nullptr;
  void* body = nullptr;
  std::size_t count = 0;
  alignas(64) std::atomic<std::size_t> next{0};      // the next task to take
  alignas(64) std::atomic<std::size_t> finished{0};  // tasks run to their end
  std::atomic<std::int64_t> seats{0};                // workers that may still join
  // Read before every task, written once at most: a line of its own.
  alignas(64) std::atomic<bool> failed{false};
  std::mutex failure_lock;
  std::exception_ptr failure;  // the first failure, under failure_lock
  // Asked by the caller between its tasks, at most once per poll interval;
  // true stops the loop: the tasks still untaken finish without running.
  const LoopPoll* poll = nullptr;
  bool stopped = false;  // written by the caller alone
  // Whether the helpers time their tasks (set before the loop is shared):
  // their wall-clock and CPU time, summed over those that ran any, tell a
  // helper the system did not run from one that was slow while it ran (its
  // first touch of a larger scratch, say).
  bool timed = false;
  alignas(64) std::atomic<std::int64_t> helper_wall{0};
  std::atomic<std::int64_t> helper_cpu{0};

  // Takes tasks until none is left. A task that fails keeps its failure (the
  // first one only) and makes the tasks still untaken finish without running.
  // The caller's own thread passes `caller`: only it polls.
  void run_tasks(bool caller = false) noexcept;
  // The caller's question to the poll, when there is one and nothing has
  // failed: a stop (or the poll's own failure) makes the untaken tasks finish
  // without running.
  void ask_poll() noexcept;
  // Keeps the failure being handled (the first one only) and stops the
  // untaken tasks from running.
  void keep_failure() noexcept;
};

class WorkerPool {
 public:
  // Starts `thread_count` workers (2 MiB stacks, no names, all signals
  // blocked) and returns once each has made its thread-locals (see
  // prepare_thread_locals). Throws PoolStartFailure when one cannot be
  // started; those already started stop.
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
  // The threads a loop started now may use: the caller and the helpers the
  // pool lets join at present. A loop whose caller waited long for helpers
  // that had been descheduled, or whose caller the system did not run for
  // most of its tasks (a machine busy with other work), halves it; a loop at
  // the limit that went well doubles it again; from none, two threads are
  // offered again after a while, longer each time a probe finds the machine
  // busy. Plans sized from this split their work for the threads that will
  // run it.
  std::size_t threads_now() const noexcept;

  // Runs task(i) once for every i in [0, count), on the calling thread and on
  // at most `threads - 1` workers (never more than the pool has, nor more
  // than there are tasks beyond the first), in any order. Returns once every
  // task has finished and no worker holds the loop; then rethrows the first
  // failure of a task, if one failed. Calls from several outside threads run
  // one after another; a call from a worker runs the whole loop on that worker.
  template <class Task>
  void parallel_for(std::size_t count, std::size_t threads, Task&& task);
  // The same, polling `poll` on the calling thread between its tasks; false
  // when the poll stopped the loop (some tasks then never ran).
  template <class Task>
  bool parallel_for(std::size_t count, std::size_t threads, Task&& task, const LoopPoll* poll);

 private:
  void run_loop(ParallelLoop& loop, std::size_t helpers);
  void learn(std::size_t helpers, std::int64_t worked, std::int64_t ran, std::int64_t waited, bool timed,
             bool helpers_ran, std::int64_t now) noexcept;
  void wake_sleepers(std::size_t seats) noexcept;
  void worker_main() noexcept;
  void stop_and_join() noexcept;
  static void* thread_entry(void* context);

  std::size_t count_ = 0;
  std::thread::native_handle_type* threads_ = nullptr;
  std::size_t started_ = 0;
  std::mutex call_lock_;  // one loop at a time

  // Each on a line of its own: the epoch is written once a loop, `inside_`
  // twice per joining worker, `looking_` twice per loop by every worker,
  // `loop_` read by every looker (a worker that joins reads `stopping_` and
  // changes both counts: sharing lines, 14 of them joined 0.3 us later).
  alignas(64) std::atomic<std::uint32_t> epoch_{0};  // bumped per loop; sleepers wait on it
  std::atomic<bool> stopping_{false};                // read beside the epoch, written once
  alignas(64) std::atomic<ParallelLoop*> loop_{nullptr};
  alignas(64) std::atomic<std::uint32_t> inside_{0};   // workers that may be reading loop_
  alignas(64) std::atomic<std::uint32_t> looking_{0};  // workers spinning on the epoch
  alignas(64) std::atomic<std::uint32_t> sleepers_{0};
  std::atomic<std::uint32_t> ready_{0};  // workers whose thread-locals exist
  // Helpers a loop may take now (see threads_now); written under call_lock_.
  std::atomic<std::size_t> helper_limit_{SIZE_MAX};
  std::int64_t probe_interval_ = 0;           // how long a probe waits now, ns (see the constructor); under call_lock_
  std::atomic<std::int64_t> probe_after_{0};  // steady nanoseconds; written under call_lock_
  std::int64_t last_stall_ = std::numeric_limits<std::int64_t>::min() / 2;  // steady nanoseconds; under call_lock_
  std::int64_t last_worked_ = 0;  // the caller's own tasks in the last loop, ns; under call_lock_
  bool time_next_ = true;         // whether the next loop is timed whatever its length; under call_lock_
};

template <class Task>
void WorkerPool::parallel_for(std::size_t count, std::size_t threads, Task&& task) {
  parallel_for(count, threads, std::forward<Task>(task), nullptr);
}

template <class Task>
bool WorkerPool::parallel_for(std::size_t count, std::size_t threads, Task&& task, const LoopPoll* poll) {
  if (count == 0) return true;
  using Body = std::remove_reference_t<Task>;
  ParallelLoop loop;
  loop.invoke = [](void* body, std::size_t i) { (*static_cast<Body*>(body))(i); };
  loop.body = const_cast<void*>(static_cast<const void*>(&task));
  loop.count = count;
  loop.poll = poll;
  std::size_t helpers = threads == 0 ? 0 : threads - 1;
  if (helpers > count_) helpers = count_;
  if (helpers > count - 1) helpers = count - 1;
  run_loop(loop, helpers);
  if (loop.failure) std::rethrow_exception(loop.failure);
  return !loop.stopped;
}

}  // namespace ringspot
