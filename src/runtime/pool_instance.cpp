// The process-wide WorkerPool: created on first use with the thread count of
// the settings (read once), a creation that is not retried after it failed,
// a fresh pool in a child made by fork(), and the texts that callers see.

#include <pthread.h>

#include <cstring>
#include <mutex>
#include <new>

#include "runtime/cpu_count.h"
#include "runtime/failure.h"
#include "runtime/worker_pool.h"

namespace ringspot {
namespace {

String start_failure_cause(const PoolStartFailure& failure) {
  char buffer[256];
  // GNU strerror_r returns the text (maybe not in `buffer`).
  const char* text = strerror_r(failure.code, buffer, sizeof buffer);
  String cause("could not start a worker thread (");
  cause += decimal_text(failure.which + 1);
  cause += " of ";
  cause += decimal_text(failure.count);
  cause += "): ";
  cause += text;
  cause += " (os error ";
  cause += decimal_text(failure.code);
  cause += ")";
  return cause;
}

// The process-wide pool. A forked child has the pointer but none of the
// threads, and its copy of the queues may hold a lock of a parent thread: it
// forgets the pool (leaking it) and starts its own on its first search.
std::atomic<WorkerPool*> global_pool{nullptr};
std::mutex creation_lock;
bool creation_failed = false;
std::size_t decided_thread_count = 0;

void forget_pool_in_child() {
  global_pool.store(nullptr);
  new (&creation_lock) std::mutex;
  // The parent's failed start was the parent's: the child tries for itself.
  creation_failed = false;
}

}  // namespace

WorkerPool& WorkerPool::instance() {
  if (WorkerPool* pool = global_pool.load(std::memory_order_acquire)) return *pool;
  std::lock_guard<std::mutex> hold(creation_lock);
  if (WorkerPool* pool = global_pool.load(std::memory_order_acquire)) return *pool;
  constexpr std::string_view start = "The global thread pool has not been initialized.: ";
  if (creation_failed) {
    String message(start);
    message += "the global thread pool was already initialized once; its creation failed and is not tried again";
    fail(message);
  }
  if (decided_thread_count == 0) {
    decided_thread_count = determine_thread_count(system_thread_count_sources());
    pthread_atfork(nullptr, nullptr, &forget_pool_in_child);
  }
  void* storage = allocate_or_abort(sizeof(WorkerPool));
  WorkerPool* pool = nullptr;
  try {
    pool = new (storage) WorkerPool(decided_thread_count);
  } catch (const PoolStartFailure& failure) {
    ::operator delete(storage);
    creation_failed = true;
    String message(start);
    message += start_failure_cause(failure);
    fail(message);
  }
  global_pool.store(pool, std::memory_order_release);
  return *pool;
}

}  // namespace ringspot
