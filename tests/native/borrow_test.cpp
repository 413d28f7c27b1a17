// Region keys, the conflict rule and the registry's counts.

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "borrow/borrow_map.h"
#include "reference.h"

namespace ringspot {
namespace {

// Addresses are plain integers here, so the tests can use made-up ones such as 1000 with no memory
// behind them. Strides count bytes, not elements, as the case with stride 8 and element size 8
// shows. The expected keys list the lowest address, the end just past the highest byte, the data
// address as given and the stride divisor.
RegionKey key(std::int64_t data, std::vector<std::int64_t> shape, std::vector<std::int64_t> strides,
              std::int64_t element_size = 1) {
  return make_region_key(data, shape, strides, element_size);
}

TEST(RegionKey, Table) {
  // The end is the highest offset plus one element: the even columns reach 2 * 4 + 1 * 2 = 10, so
  // it is 1000 + 10 + 1 = 1011. Negative strides pull the start down instead: -6 and -9 give 1000
  // - 15 = 985. One axis keeps its stride, sign included, as the divisor; two axes take the gcd, 3
  // for that pair. A 0-D array and one with an empty axis end where they start.
  struct Case {
    const char* name;
    RegionKey actual, expected;
  } cases[] = {
      {"0-D", key(1000, {}, {}), {1000, 1000, 1000, 1}},
      {"1-D contiguous", key(1000, {10}, {1}), {1000, 1010, 1000, 1}},
      {"1-D negative stride keeps its sign", key(1009, {10}, {-1}), {1000, 1010, 1009, -1}},
      {"1-D 8-byte elements", key(1000, {4}, {8}, 8), {1000, 1032, 1000, 8}},
      {"2-D C order", key(1000, {3, 4}, {4, 1}), {1000, 1012, 1000, 1}},
      {"2-D flipped rows", key(1008, {3, 4}, {-4, 1}), {1000, 1012, 1008, 1}},
      {"2-D even columns", key(1000, {3, 2}, {4, 2}), {1000, 1011, 1000, 2}},
      {"2-D odd columns", key(1001, {3, 2}, {4, 2}), {1001, 1012, 1001, 2}},
      {"2-D broadcast", key(1000, {3, 4}, {0, 0}), {1000, 1001, 1000, 0}},
      {"2-D empty axis", key(1000, {0, 4}, {4, 1}), {1000, 1000, 1000, 1}},
      {"2-D strides 6 and 4", key(1000, {2, 2}, {6, 4}), {1000, 1011, 1000, 2}},
      {"2-D gcd of negatives is positive", key(1000, {2, 2}, {-6, -9}), {985, 1001, 1000, 3}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(RegionKey, ExtentsBeyondTheAddressRangeAreClampedToIt) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t data = std::int64_t{1} << 40;
  constexpr std::int64_t rows = std::int64_t{1} << 33;
  // An extent of (2^33 - 1) * 2^33 is close to 2^66, so the bound must stop at the int64 limit
  // instead of wrapping. With every stride at min the gcd is 2^63, which has no positive int64
  // form, so the divisor stays min. The last two cases sit on the edge: 0 + (max - 1) + 1 is
  // exactly max, while 1 + (max - 1) is max before its 8 bytes are added.
  struct Case {
    const char* name;
    RegionKey actual, expected;
  } cases[] = {
      {"2^33 rows 2^33 apart", key(data, {rows, 1}, {rows, 1}), {data, max, data, 1}},
      {"the same, backward", key(data, {rows, 1}, {-rows, 1}), {min, data + 1, data, 1}},
      {"both ways at once", key(data, {rows, rows}, {rows, -rows}), {min, max, data, rows}},
      {"every axis at the limit",
       key(data, std::vector<std::int64_t>(64, max), std::vector<std::int64_t>(64, max)),
       {data, max, data, max}},
      {"every axis at the limit, backward",
       key(data, std::vector<std::int64_t>(64, max), std::vector<std::int64_t>(64, min)),
       {min, data + 1, data, min}},
      {"just inside the range stays exact", key(0, {2}, {max - 1}), {0, max, 0, max - 1}},
      {"the end past the range by its element", key(1, {2}, {max - 1}, 8), {1, max, 1, max - 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
  // A clamped key still conflicts with what it reaches and not with what its
  // stride divisor rules out.
  const RegionKey huge_even = key(data, {rows, rows}, {rows, 2});
  // This byte lies 2^37 past data, inside the clamped range, and its divisor of 1 leaves no offset
  // ruled out.
  EXPECT_TRUE(regions_conflict(huge_even, key(data + (rows << 4), {1}, {1})));
  // Both divisors are 2 and the data addresses differ by 1, so one side has even offsets and the
  // other odd ones.
  EXPECT_FALSE(regions_conflict(huge_even, key(data + 1, {4}, {2})));
}

TEST(RegionsConflict, Table) {
  const RegionKey even_columns = key(1000, {4, 4}, {8, 2});
  const RegionKey odd_columns = key(1001, {4, 4}, {8, 2});
  // Rows 0 and 2 share no byte with rows 1 and 3, but the gcd of 16 and 1 is 1 and the ranges 1000
  // to 1024 and 1008 to 1032 overlap, so the keys cannot tell them apart.
  const RegionKey even_rows = key(1000, {2, 8}, {16, 1});
  const RegionKey odd_rows = key(1008, {2, 8}, {16, 1});
  const RegionKey whole = key(1000, {4, 8}, {8, 1});
  const RegionKey elsewhere = key(5000, {4, 8}, {8, 1});
  // Start and end are both 1004, which still passes a strict overlap test against 1000 to 1032:
  // 1004 < 1032 and 1000 < 1004. The empty key at 1000 fails it, since 1000 < 1000 is false.
  const RegionKey empty_inside = key(1004, {0, 8}, {8, 1});
  const RegionKey empty_at_start = key(1000, {0}, {1});
  const RegionKey broadcast_a = key(1000, {3, 3}, {0, 0});
  const RegionKey broadcast_b = key(1000, {2, 2}, {0, 0});
  struct Case {
    const char* name;
    RegionKey a, b;
    bool conflict;
  } cases[] = {
      {"even and odd columns share no element", even_columns, odd_columns, false},
      {"even and odd rows are taken to share (divisor 1)", even_rows, odd_rows, true},
      {"whole and a part", whole, odd_columns, true},
      {"disjoint ranges", whole, elsewhere, false},
      {"empty array strictly inside a range", whole, empty_inside, true},
      {"empty array at the range's start", empty_at_start, whole, false},
      {"both divisors zero, overlapping", broadcast_a, broadcast_b, true},
  };
  // The rule must not depend on which array was borrowed first, so each pair is tried both ways.
  for (const Case& c : cases) {
    EXPECT_EQ(regions_conflict(c.a, c.b), c.conflict) << c.name;
    EXPECT_EQ(regions_conflict(c.b, c.a), c.conflict) << c.name << " (swapped)";
  }
}

TEST(BorrowRegistry, CountsReadsAndRefusesAgainstAWriter) {
  BorrowRegistry registry;
  int owner_object = 0;
  const void* owner = &owner_object;
  const RegionKey whole = key(1000, {4, 8}, {8, 1});
  const RegionKey even_columns = key(1000, {4, 4}, {8, 2});
  const RegionKey odd_columns = key(1001, {4, 4}, {8, 2});

  // An acquire returns 0 when granted and -1 when refused. Equal read keys share one entry whose
  // count rises, so each grant needs its own release.
  EXPECT_EQ(registry.acquire_read(owner, whole), 0);
  EXPECT_EQ(registry.acquire_read(owner, whole), 0);
  EXPECT_EQ(BorrowRegistryProbe::count(registry, owner, whole), 2);
  EXPECT_EQ(registry.acquire_write(owner, odd_columns), -1);  // overlaps the readers
  registry.release_read(owner, whole);
  EXPECT_EQ(BorrowRegistryProbe::count(registry, owner, whole), 1);
  registry.release_read(owner, whole);
  EXPECT_TRUE(BorrowRegistryProbe::empty(registry));

  EXPECT_EQ(registry.acquire_write(owner, odd_columns), 0);
  // A writer is stored as a count of -1, which sets it apart from any number of readers.
  EXPECT_EQ(BorrowRegistryProbe::count(registry, owner, odd_columns), -1);
  EXPECT_EQ(registry.acquire_read(owner, even_columns), 0);  // no shared element
  EXPECT_EQ(registry.acquire_read(owner, odd_columns), -1);
  EXPECT_EQ(registry.acquire_read(owner, whole), -1);
  // A write is exclusive even against the same key, so a second acquire by the same owner is
  // refused too.
  EXPECT_EQ(registry.acquire_write(owner, odd_columns), -1);
  registry.release_write(owner, odd_columns);
  registry.release_read(owner, even_columns);
  // Two releases match the two grants. Had the refused read of the whole array left an entry, the
  // registry would not be empty here.
  EXPECT_TRUE(BorrowRegistryProbe::empty(registry));
}

TEST(BorrowRegistry, UnknownReleasesLeaveItAsItWas) {
  BorrowRegistry registry;
  int a = 0, b = 0;
  const RegionKey whole = key(1000, {4, 8}, {8, 1});
  const RegionKey other = key(2000, {4, 8}, {8, 1});
  EXPECT_EQ(registry.acquire_read(&a, whole), 0);
  registry.release_read(&b, whole);  // unknown owner
  registry.release_read(&a, other);  // unknown key
  registry.release_write(&a, other);
  registry.release_write(&b, whole);
  registry.release_write(&a, whole);  // a read key released as if written: the owner goes
  EXPECT_TRUE(BorrowRegistryProbe::empty(registry));
  // The write is granted only because no read of this key is left under the owner.
  EXPECT_EQ(registry.acquire_write(&a, whole), 0);
  registry.release_read(&a, whole);  // a write key released as read: left alone
  EXPECT_EQ(BorrowRegistryProbe::count(registry, &a, whole), -1);
}

TEST(BorrowRegistry, OwnersAreSeparate) {
  BorrowRegistry registry;
  int a = 0, b = 0;
  const RegionKey whole = key(1000, {4, 8}, {8, 1});
  // Conflicts are looked for within one owner only: the same key is written under both, and each
  // write is granted.
  EXPECT_EQ(registry.acquire_write(&a, whole), 0);
  EXPECT_EQ(registry.acquire_write(&b, whole), 0);
  EXPECT_EQ(BorrowRegistryProbe::owner_count(registry), 2u);
}

}  // namespace
}  // namespace ringspot
