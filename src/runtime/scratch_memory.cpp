// Scratch memory per thread, and the touch of the thread-locals on a new thread.

#include "runtime/scratch_memory.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace ringspot {
namespace {

constexpr std::size_t ALIGNMENT = 64;

std::size_t aligned(std::size_t bytes) { return (bytes + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT; }

}  // namespace

void ScratchMemory::Free::operator()(std::uint8_t* p) const { std::free(p); }

std::uint8_t* ScratchMemory::reserve(std::size_t bytes) {
  if (bytes <= capacity_ && memory_) return memory_.get();
  if (bytes > static_cast<std::size_t>(-1) - ALIGNMENT) throw std::bad_alloc();
  // Growth by half again, so a run of slowly growing calls reallocates rarely;
  // never past the kept bound on account of growth alone.
  const std::size_t grown_by_half = capacity_ + capacity_ / 2;
  const std::size_t wanted = std::max(bytes, std::min(grown_by_half, std::max(bytes, KEPT_SCRATCH_BYTES)));
  const std::size_t grown = aligned(std::max(wanted, ALIGNMENT));
  // The old memory goes first: its contents are not kept, and a large copy
  // should not need twice its size at the peak.
  memory_.reset();
  capacity_ = 0;
  void* p = std::aligned_alloc(ALIGNMENT, grown);
  if (p == nullptr) throw std::bad_alloc();
  memory_.reset(static_cast<std::uint8_t*>(p));
  capacity_ = grown;
  return memory_.get();
}

void ScratchMemory::trim(std::size_t keep) noexcept {
  if (capacity_ <= keep) return;
  memory_.reset();
  capacity_ = 0;
}

ScratchMemory& thread_scratch() noexcept {
  thread_local ScratchMemory scratch;
  return scratch;
}

void prepare_thread_locals() noexcept {
  // The first touch of any thread-local allocates the module's whole block;
  // the scratch's destructor is registered on its own first touch, which
  // allocates too.
  thread_scratch();
}

}  // namespace ringspot
