// The counts behind the shared borrow registry that this module installs.

#include "borrow/borrow_map.h"

#include <limits>

namespace ringspot {

std::int32_t BorrowRegistry::acquire_read(const void* owner, const RegionKey& key) noexcept {
  auto found = owners_.find(owner);
  if (found == owners_.end()) {
    owners_[owner].emplace(key, 1);
    return 0;
  }
  Keys& keys = found->second;
  if (auto same = keys.find(key); same != keys.end()) {
    // A write borrow of the same key refuses the read, and so does a full count, which one more
    // increment would overflow.
    if (same->second < 0 || same->second == std::numeric_limits<std::int64_t>::max()) return -1;
    // No scan of the other keys is needed: while this read is held, acquire_write refuses any key
    // that conflicts with it.
    ++same->second;
    return 0;
  }
  for (const auto& [other, count] : keys) {
    // Overlapping reads may coexist, so only write entries, with their negative count, can refuse.
    if (count < 0 && regions_conflict(key, other)) return -1;
  }
  keys.emplace(key, 1);
  return 0;
}

std::int32_t BorrowRegistry::acquire_write(const void* owner, const RegionKey& key) noexcept {
  auto found = owners_.find(owner);
  if (found == owners_.end()) {
    owners_[owner].emplace(key, -1);
    return 0;
  }
  Keys& keys = found->second;
  // The scan below cannot replace this test: a key whose start equals its end does not conflict
  // even with itself under regions_conflict.
  if (keys.contains(key)) return -1;
  for (const auto& [other, count] : keys) {
    if (regions_conflict(key, other)) return -1;
  }
  keys.emplace(key, -1);
  return 0;
}

// A release that names an owner or key nobody registered (another
// participant's protocol error) leaves the registry as it was.
void BorrowRegistry::release_read(const void* owner, const RegionKey& key) noexcept {
  auto found = owners_.find(owner);
  if (found == owners_.end()) return;
  Keys& keys = found->second;
  auto same = keys.find(key);
  if (same == keys.end() || same->second <= 0) return;
  if (--same->second > 0) return;
  // The owner's last key takes the whole entry with it, which keeps the rule that no owner has an
  // empty map.
  if (keys.size() > 1) {
    keys.erase(same);
  } else {
    owners_.erase(found);
  }
}

void BorrowRegistry::release_write(const void* owner, const RegionKey& key) noexcept {
  auto found = owners_.find(owner);
  if (found == owners_.end()) return;
  Keys& keys = found->second;
  auto same = keys.find(key);
  if (same == keys.end()) return;
  if (keys.size() > 1) {
    keys.erase(same);
  } else {
    owners_.erase(found);
  }
}

}  // namespace ringspot
