// The process-wide shared borrow registry: a capsule on NumPy's array module
// through which extension modules announce read and write borrows of arrays.
// The first participant installs it; every later one uses what it finds.
#pragma once

#include "python/python_abi.h"

#include <cstdint>
#include <variant>

#include "borrow/borrow_map.h"
#include "python/pending_error.h"
#include "runtime/reporting_allocator.h"

namespace ringspot {

// The attribute on the array module, and the capsule's name.
inline constexpr const char* SHARED_BORROW_ATTR = "_SHARED_BORROW_API";

// C layout shared with every participant; readers rely on these six fields only.
struct SharedBorrowTable {
  std::uint64_t version;
  void* registry;
  std::int32_t (*acquire_read)(void* registry, PyObject* array) noexcept;
  std::int32_t (*acquire_write)(void* registry, PyObject* array) noexcept;
  void (*release_read)(void* registry, PyObject* array) noexcept;
  void (*release_write)(void* registry, PyObject* array) noexcept;
};
static_assert(sizeof(SharedBorrowTable) == 48);

// The table in use, found or installed on first use and then cached.
Outcome<const SharedBorrowTable*> shared_borrow_table();

struct BorrowGranted {};
struct AlreadyBorrowed {};
// A message for an internal failure: the registry could not be used.
struct BorrowFailure {
  String message;
};
using BorrowResult = std::variant<BorrowGranted, AlreadyBorrowed, BorrowFailure>;

// Registers one read borrow of the array through the table in use.
BorrowResult borrow_read(PyObject* array);
// Gives it back.
void unborrow_read(PyObject* array);

}  // namespace ringspot
