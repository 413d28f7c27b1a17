// WorkerPool: thread start-up, joining a loop, spinning and sleeping between
// loops. The process-wide instance lives in pool_instance.cpp.

#include "runtime/worker_pool.h"

#include "runtime/scratch_memory.h"

#include <pthread.h>
#include <signal.h>
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <new>
#include <utility>

namespace ringspot {
namespace {

constexpr std::size_t WORKER_STACK_BYTES = 2 * 1024 * 1024;
// How long a worker keeps looking for the next loop after the last one it
// ran tasks of, before it sleeps: a wake-up costs tens of microseconds (a
// tree of them about a hundred), and a caller that searches frame after frame
// calls again soon. Loops that find no seat for it do not extend the time, so
// workers a caller does not need stop spinning beside those it does. The
// caller waits for its helpers the same way.
using Clock = std::chrono::steady_clock;
constexpr auto LOOK_BEFORE_SLEEP = std::chrono::microseconds(500);
constexpr int SPINS_BETWEEN_CLOCK_READS = 64;
// A caller that waited this long for its helpers after its last task, and
// longer than it worked itself, had helpers that the system did not run: a
// wake-up costs tens of microseconds (a tree of them about a hundred), a
// helper descheduled on a busy machine holds the caller for a scheduler
// slice (milliseconds). A lower bar counted the wake-up of a helper that had
// gone to sleep as a stall, so that a loop which tried one helper again after
// a while always found it asleep, stalled and let none join (a scaling run
// kept 2 threads at 1.0x); a crowded machine shows in the caller's own CPU
// time instead (below).
constexpr std::int64_t STALL_NANOSECONDS = 250'000;
// A caller's own tasks that ran at least this long show whether the system
// ran it for them (beside busy neighbours, searches of 40-200 us took twice
// their one-thread time until loops this short were read too).
constexpr std::int64_t CROWD_NANOSECONDS = 40'000;
// With no helper let join, how long before one is tried again.
constexpr std::int64_t PROBE_NANOSECONDS = 50'000'000;
// The longest wait between probes of a machine that stays busy.
constexpr std::int64_t LONGEST_PROBE_NANOSECONDS = 1'600'000'000;
// Stalls this close together show a machine that does not run the helpers.
constexpr std::int64_t REPEATED_STALL_NANOSECONDS = 1'000'000'000;

// The pool whose loop this thread is running: set for good on a worker, and
// on a caller for the time of its loop. A loop started there runs inline, so
// a task may start a loop of its own without waiting for itself.
thread_local const WorkerPool* running_loop_of = nullptr;

// Sleeping on the epoch and waking `count` of its sleepers, in one system
// call on Linux. A wake-up costs the waker microseconds per sleeper (tens in
// a virtual machine), so the pool spreads them over a tree of wakers.
void wait_for_change(std::atomic<std::uint32_t>& word, std::uint32_t seen) noexcept {
#if defined(__linux__)
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
#else
  word.wait(seen);
#endif
}

void wake_waiters(std::atomic<std::uint32_t>& word, std::size_t count) noexcept {
#if defined(__linux__)
  const int n = count >= static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
#else
  if (count >= static_cast<std::size_t>(INT_MAX)) {
    word.notify_all();
  } else {
    for (std::size_t i = 0; i < count; ++i) word.notify_one();
  }
#endif
}

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins until `done()` holds or the look-before-sleep time since `since` has
// passed; returns whether it holds.
template <class Done>
bool spin_until(Done done, Clock::time_point since = Clock::now()) {
  const Clock::time_point until = since + LOOK_BEFORE_SLEEP;
  while (true) {
    for (int i = 0; i < SPINS_BETWEEN_CLOCK_READS; ++i) {
      if (done()) return true;
      spin_pause();
    }
    if (Clock::now() >= until) return done();
  }
}

}  // namespace

namespace {
// The CPU time of the calling thread, -1 where it cannot be read.
std::int64_t thread_cpu_nanoseconds() {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return -1;
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t steady_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}
}  // namespace

std::size_t WorkerPool::threads_now() const noexcept {
  const std::size_t limit = helper_limit_.load(std::memory_order_relaxed);
  // With none let join, a loop planned for two once the probe is due tries
  // one again: a plan for the caller alone would never start a loop that
  // could.
  if (limit == 0) {
    return steady_nanoseconds() >= probe_after_.load(std::memory_order_relaxed) ? std::min<std::size_t>(2, count_) : 1;
  }
  return limit < count_ ? limit + 1 : count_;
}

bool LoopPoll::stop_now() const {
  const std::int64_t now = steady_nanoseconds();
  if (last_asked == 0) last_asked = now;
  if (now - last_asked < interval_nanoseconds) return false;
  last_asked = now;
  return stop_requested(context);
}

void ParallelLoop::keep_failure() noexcept {
  std::lock_guard<std::mutex> hold(failure_lock);
  if (!failure) failure = std::current_exception();
  failed.store(true, std::memory_order_relaxed);
}

void ParallelLoop::ask_poll() noexcept {
  if (poll == nullptr || failed.load(std::memory_order_relaxed)) return;
  try {
    if (poll->stop_now()) {
      stopped = true;
      failed.store(true, std::memory_order_relaxed);
    }
  } catch (...) {
    keep_failure();
  }
}

void ParallelLoop::run_tasks(bool caller) noexcept {
  while (true) {
    // The caller asks before it takes a task, so that it asks even when the
    // workers have taken every task before it came to one.
    if (caller) ask_poll();
    const std::size_t task = next.fetch_add(1, std::memory_order_relaxed);
    if (task >= count) return;
    if (!failed.load(std::memory_order_relaxed)) {
      try {
        invoke(body, task);
      } catch (...) {
        keep_failure();
      }
    }
    finished.fetch_add(1, std::memory_order_release);
  }
}

WorkerPool::WorkerPool(std::size_t thread_count)
    : count_(thread_count == 0 ? 1 : thread_count), probe_interval_(PROBE_NANOSECONDS) {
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
  // A worker's first touch of a thread-local allocates; it happens now, while
  // the caller that asked for the pool waits, not later under whatever memory
  // limit the process has set in between.
  for (std::uint32_t seen = ready_.load(); seen < count_; seen = ready_.load()) wait_for_change(ready_, seen);
}

WorkerPool::~WorkerPool() { stop_and_join(); }

void WorkerPool::stop_and_join() noexcept {
  if (threads_ == nullptr) return;
  stopping_.store(true);
  epoch_.fetch_add(1);
  wake_waiters(epoch_, INT_MAX);
  for (std::size_t i = 0; i < started_; ++i) pthread_join(threads_[i], nullptr);
  ::operator delete(static_cast<void*>(threads_));
  threads_ = nullptr;
}

void* WorkerPool::thread_entry(void* context) {
  auto* pool = static_cast<WorkerPool*>(context);
  mark_thread_unnamed();
  running_loop_of = pool;
  prepare_thread_locals();
  pool->ready_.fetch_add(1);
  wake_waiters(pool->ready_, 1);
  pool->worker_main();
  return nullptr;
}

void WorkerPool::wake_sleepers(std::size_t seats) noexcept {
  // Workers still looking take seats without a wake-up; only the rest are
  // woken, and never more than are asleep.
  const std::size_t looking = looking_.load();
  if (seats <= looking) return;
  const std::size_t count = std::min<std::size_t>(seats - looking, sleepers_.load());
  if (count > 0) wake_waiters(epoch_, count);
}

void WorkerPool::worker_main() noexcept {
  // Stopping is stored before the epoch is bumped, so a worker that reads
  // the bumped epoch as its first `seen` still sees that it must stop.
  std::uint32_t seen = epoch_.load();
  Clock::time_point last_seated = Clock::now();
  while (!stopping_.load()) {
    looking_.fetch_add(1);
    const bool changed = spin_until([&] { return epoch_.load(std::memory_order_relaxed) != seen; }, last_seated);
    if (!changed) {
      // Announce, stop looking, re-check, sleep: a caller bumps the epoch
      // before it counts the lookers and sleepers, so either it sees this
      // worker asleep (and wakes it) or the worker sees the new epoch here.
      sleepers_.fetch_add(1);
      looking_.fetch_sub(1);
      while (epoch_.load() == seen && !stopping_.load()) wait_for_change(epoch_, seen);
      sleepers_.fetch_sub(1);
    } else {
      looking_.fetch_sub(1);
    }
    seen = epoch_.load();
    if (stopping_.load()) return;
    // Entering before reading the loop: the caller clears loop_ and then
    // waits for `inside_` to drain, so a loop read here is still alive.
    inside_.fetch_add(1);
    if (ParallelLoop* loop = loop_.load()) {
      const std::int64_t seats_before = loop->seats.fetch_sub(1);
      if (seats_before > 0) {
        // Wake-ups spread as a tree: each worker that joins wakes up to two
        // more while seats are left, so the caller pays for two alone.
        wake_sleepers(static_cast<std::size_t>(std::min<std::int64_t>(2, seats_before - 1)));
        const bool timed = loop->timed;
        const std::int64_t wall_start = timed ? steady_nanoseconds() : 0;
        const std::int64_t cpu_start = timed ? thread_cpu_nanoseconds() : -1;
        loop->run_tasks();
        const std::int64_t cpu_end = timed ? thread_cpu_nanoseconds() : -1;
        if (cpu_start >= 0 && cpu_end >= 0) {
          loop->helper_wall.fetch_add(steady_nanoseconds() - wall_start, std::memory_order_relaxed);
          loop->helper_cpu.fetch_add(cpu_end - cpu_start, std::memory_order_relaxed);
        }
        last_seated = Clock::now();
      }
    }
    inside_.fetch_sub(1);
  }
}

void WorkerPool::learn(std::size_t helpers, std::int64_t worked, std::int64_t ran, std::int64_t waited, bool timed,
                       bool helpers_ran, std::int64_t now) noexcept {
  const std::size_t limit = helper_limit_.load(std::memory_order_relaxed);
  std::size_t next = limit;
  // Helpers the system did not run: half as many, and none for a while once
  // one alone held the caller up. Helpers that the system ran for most of
  // their tasks' time were slow, not stalled (a helper's first touch of a
  // larger scratch pays for its pages: 0.8 ms for a copy of 1.6 MB). A loop
  // whose helpers were not timed cannot tell: it keeps one and has the next
  // loop timed.
  const bool stalled = waited > STALL_NANOSECONDS && waited > worked && !helpers_ran;
  time_next_ = stalled && !timed;
  if (time_next_) {
    helper_limit_.store(std::max<std::size_t>(1, helpers / 2), std::memory_order_relaxed);
    return;
  }
  // A caller that the system ran for less than half of its own tasks' time:
  // the machine has more threads to run than CPUs, and each helper more only
  // takes CPU time from the others; half as many, and from one none, until
  // a probe finds the crowd gone (it can pass in a moment: the idle workers
  // of another process spin for a while after their last loop).
  const bool crowded = ran >= 0 && worked > CROWD_NANOSECONDS && 2 * ran < worked;
  if (limit == 0) {
    // A probe: one helper, tried after a while with none. Held up or
    // crowded, none again, and for twice as long each time, so that a
    // machine that stays busy pays for a probe less and less often.
    if (stalled || crowded) {
      probe_interval_ = std::min(2 * probe_interval_, LONGEST_PROBE_NANOSECONDS);
      probe_after_.store(now + probe_interval_, std::memory_order_relaxed);
      last_stall_ = now;
      return;
    }
    probe_interval_ = PROBE_NANOSECONDS;
  }
  if (stalled) {
    // One helper alone that held the caller up lets none join for a while
    // only when it follows another stall soon: a quiet machine holds one
    // now and then (a VM of 15 vCPUs: none to two in 300 searches of
    // 110 us, of about 4 ms each), and going to one thread for the probe's
    // time cost more than it saved.
    const bool again = now - last_stall_ < REPEATED_STALL_NANOSECONDS;
    last_stall_ = now;
    next = again ? helpers / 2 : std::max<std::size_t>(1, helpers / 2);
  } else if (crowded) {
    next = helpers / 2;
  } else if (helpers >= limit) {
    // The loop took all the helpers it was let have, and they came in time.
    next = std::min(count_, std::max<std::size_t>(1, 2 * helpers));
  }
  // None let join: a probe tries one again after the probe's wait.
  if (next == 0) probe_after_.store(now + probe_interval_, std::memory_order_relaxed);
  helper_limit_.store(next, std::memory_order_relaxed);
}

void WorkerPool::run_loop(ParallelLoop& loop, std::size_t helpers) {
  if (running_loop_of == this || helpers == 0) {
    loop.run_tasks(true);
    return;
  }
  std::lock_guard<std::mutex> one_at_a_time(call_lock_);
  struct RunningHere {
    const WorkerPool* outer;
    explicit RunningHere(const WorkerPool* pool) : outer(std::exchange(running_loop_of, pool)) {}
    ~RunningHere() { running_loop_of = outer; }
  } running_here(this);
  const std::int64_t start = steady_nanoseconds();
  const std::size_t limit = std::min(count_, helper_limit_.load(std::memory_order_relaxed));
  if (helpers > limit) helpers = limit == 0 && start >= probe_after_.load(std::memory_order_relaxed) ? 1 : limit;
  if (helpers == 0) {
    loop.run_tasks(true);
    return;
  }
  // Asked once before the loop is shared: a stop due already ends it before
  // any worker takes a task (the workers could otherwise take every task
  // while the caller is on its way to its first).
  loop.ask_poll();
  // The CPU time costs a system call (about 0.4 us) each side of a thread's
  // tasks: read only when the last loop was long enough for a crowd or a
  // stall to show in it (a short loop among long ones is then read in vain,
  // cheaply). The first loop of a pool is timed, and the loop after an
  // untimed one whose helpers held the caller up.
  const bool timed = time_next_ || last_worked_ >= CROWD_NANOSECONDS / 2;
  loop.timed = timed;
  loop.seats.store(static_cast<std::int64_t>(helpers));
  loop_.store(&loop);
  epoch_.fetch_add(1);
  // Never more wake-ups than the loop has seats; spinning workers see the
  // new epoch without one.
  wake_sleepers(std::min<std::size_t>(2, helpers));
  const std::int64_t cpu_start = timed ? thread_cpu_nanoseconds() : -1;
  loop.run_tasks(true);
  const std::int64_t own = steady_nanoseconds();
  const std::int64_t cpu_own = timed ? thread_cpu_nanoseconds() : -1;
  last_worked_ = own - start;
  // Every task has been taken; wait for those still running elsewhere.
  const auto all_finished = [&] { return loop.finished.load(std::memory_order_acquire) == loop.count; };
  while (!spin_until(all_finished)) std::this_thread::yield();
  loop_.store(nullptr);
  const auto nobody_inside = [&] { return inside_.load() == 0; };
  while (!spin_until(nobody_inside)) std::this_thread::yield();
  const std::int64_t end = steady_nanoseconds();
  const std::int64_t helper_wall = loop.helper_wall.load(std::memory_order_relaxed);
  const bool helpers_ran = helper_wall > 0 && 2 * loop.helper_cpu.load(std::memory_order_relaxed) >= helper_wall;
  learn(helpers, own - start, cpu_start < 0 || cpu_own < 0 ? -1 : cpu_own - cpu_start, end - own, timed, helpers_ran,
        end);
}

}  // namespace ringspot
