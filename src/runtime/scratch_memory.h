// Memory a thread keeps for the copies its searches read, from call to call,
// and the thread-locals a pool's worker makes sure of before it runs anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ringspot {

// Aligned bytes grown when a call needs more and kept for the next call, up
// to a bound the caller gives back beyond. Not shared: one per thread, or
// one per search owned by the thread that drives it. Moving it moves the memory.
class ScratchMemory {
 public:
  // At least `bytes` bytes, 64-byte aligned, contents unspecified. Invalidates
  // what an earlier call returned. Throws std::bad_alloc.
  std::uint8_t* reserve(std::size_t bytes);
  std::size_t capacity() const { return capacity_; }

  // Gives the memory back when more than `keep` bytes are held, so that one
  // large call does not leave its copy held by the process. Invalidates what
  // reserve returned.
  void trim(std::size_t keep) noexcept;

 private:
  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t, Free> memory_;
  std::size_t capacity_ = 0;
};

// What a thread keeps between searches; larger scratch is given back when the
// call that grew it ends.
inline constexpr std::size_t KEPT_SCRATCH_BYTES = std::size_t{64} << 20;

// The calling thread's scratch.
ScratchMemory& thread_scratch() noexcept;

// Makes the module's thread-local storage exist on the calling thread. The C
// library allocates a loaded module's thread-locals on a thread's first touch
// and ends the process when it cannot: a worker touches them when it starts,
// before the pool that starts it is handed out, so memory pressure later can
// fail a search but never kill a thread.
void prepare_thread_locals() noexcept;

}  // namespace ringspot
