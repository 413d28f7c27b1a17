// BorrowRegistry: the state of the shared borrow registry when this module
// installs it. No Python: owners are addresses, regions are RegionKeys.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "borrow/region_key.h"
#include "runtime/reporting_allocator.h"

namespace ringspot {

// Base owner -> key -> count (> 0: that many read borrows; -1: one write
// borrow). No key has count 0 and no owner an empty map. The return codes
// are the protocol's: 0 granted, -1 refused. No lock: the interpreter lock
// serialises every participant.
class BorrowRegistry {
 public:
  std::int32_t acquire_read(const void* owner, const RegionKey& key) noexcept;
  std::int32_t acquire_write(const void* owner, const RegionKey& key) noexcept;
  void release_read(const void* owner, const RegionKey& key) noexcept;
  void release_write(const void* owner, const RegionKey& key) noexcept;

 private:
  friend struct BorrowRegistryProbe;  // the native tests' view of the counts

  template <class K, class V, class H = std::hash<K>>
  using Map = std::unordered_map<K, V, H, std::equal_to<K>, ReportingAllocator<std::pair<const K, V>>>;
  using Keys = Map<RegionKey, std::int64_t, RegionKeyHash>;
  Map<const void*, Keys> owners_;
};

}  // namespace ringspot
