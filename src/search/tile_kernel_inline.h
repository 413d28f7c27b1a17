// The vector kernel of the tile search, written once for any vector width
// in the compiler's generic vectors. Each path expands it (everything here is
// always_inline) inside a function compiled for its own instruction set.
// Internal to the search: only tile_scorer.cpp includes it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "search/mask_region.h"

#define RINGSPOT_INLINE [[gnu::always_inline]] inline

// Vectors wider than 16 bytes pass only between always-inline helpers; none
// crosses a real call, so the note on their calling convention is moot.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace ringspot::tile_kernel {

constexpr std::int64_t PAD = RegionLayout::PAD;
// Longest run a difference of two prefix counts (modulo 256) counts exactly.
constexpr std::int64_t PREFIX_SPAN = 255;

// A MaskRegion as the kernels read it. Coordinates are oriented.
struct Region {
  const std::uint8_t* mask;
  const std::uint8_t* prefix;
  const std::int32_t* half;
  std::int64_t half_count;
  const std::int64_t* steps;  // null when the disk does not fit the image
  std::int64_t pitch;
  std::int64_t prefix_pitch;
  std::int64_t first_row;
  std::int64_t first_col;
  std::int64_t last_col;
  std::int64_t rows;
  std::int64_t cols;
  std::int64_t radius;
};

// One run of lanes: cols x .. x + lanes - 1, rows y0 .. y1. Unclipped runs
// have the whole disk inside the image and the copy for every candidate.
struct Run {
  std::int64_t x;
  std::int64_t y0;
  std::int64_t y1;
  bool clipped;
};

RINGSPOT_INLINE std::int64_t half_width(const Region& copy, std::int64_t offset) {
  if (offset < 0) offset = -offset;
  return offset < copy.half_count
             ? copy.half[offset]
             : disk_half_width(static_cast<std::uint64_t>(copy.radius), static_cast<std::uint64_t>(offset));
}

RINGSPOT_INLINE const std::uint8_t* mask_at(const Region& copy, std::int64_t row, std::int64_t col) {
  return copy.mask + (row - copy.first_row) * copy.pitch + (col - copy.first_col + PAD);
}

RINGSPOT_INLINE const std::uint8_t* prefix_at(const Region& copy, std::int64_t row, std::int64_t index) {
  return copy.prefix + (row - copy.first_row) * copy.prefix_pitch + (index - copy.first_col + PAD);
}

template <class T, int N>
struct VecOf {
  typedef T type __attribute__((vector_size(N * sizeof(T))));
};
template <class T, int N>
using Vec = typename VecOf<T, N>::type;

// Source of element j of the interleave of a and b (element i of b is
// i + M), within each 16-byte block as the unpack instructions do it: the
// low or high half of the block's elements, each followed by its partner.
template <class T, int M, bool High>
constexpr int interleaved(int j) {
  constexpr int block = 16 / static_cast<int>(sizeof(T));
  const int start = j / block * block + (High ? block / 2 : 0) + j % block / 2;
  return j % 2 == 0 ? start : start + M;
}

template <bool High, class T, int M, std::size_t... J>
RINGSPOT_INLINE Vec<T, M> interleave(Vec<T, M> a, Vec<T, M> b, std::index_sequence<J...>) {
  return __builtin_shufflevector(a, b, interleaved<T, M, High>(static_cast<int>(J))...);
}

template <class T>
struct Wider;
template <>
struct Wider<std::int8_t> {
  using type = std::int16_t;
};
template <>
struct Wider<std::int16_t> {
  using type = std::int32_t;
};
template <>
struct Wider<std::int32_t> {
  using type = std::int64_t;
};

// N lanes, N = the bytes of one native vector; scores in lanes of type S,
// held in sizeof(S) native vectors. The kernel sums the parts of the score
// (disk.h): first_row and the steps carry the disk and centre-column parts
// from row to row, add_centre_row adds the centre-row and centre parts.
template <int N, class S>
struct Kernel {
  using Bytes = Vec<std::int8_t, N>;
  using Counts = Vec<std::uint8_t, N>;  // differences of prefix counts
  static constexpr int PARTS = sizeof(S);
  static constexpr int PER = N / PARTS;
  using Part = Vec<S, PER>;
  struct Wide {
    Part p[PARTS];
  };
  // Steps taken in one pass over the disk's col offsets: 8 with 64 lanes,
  // whose 32 registers hold the 8 sums (4 with 32 lanes: 8 ran many-small
  // 8 % slower there; 16 with 64 lanes spills).
  static constexpr int BLOCK = N == 64 ? 8 : 4;
  // Byte lanes hold a signed sum of up to this many 0/1 terms.
  static constexpr int BYTE_TERMS = 127;
  // Steps whose index a lane of S holds.
  static constexpr std::int64_t SEGMENT_STEPS = sizeof(S) == 2   ? 32767
                                                : sizeof(S) == 4 ? (std::int64_t{1} << 30)
                                                                 : std::numeric_limits<std::int64_t>::max();

  RINGSPOT_INLINE static Bytes load(const std::uint8_t* p) {
    Bytes v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  RINGSPOT_INLINE static Counts load_counts(const std::uint8_t* p) {
    Counts v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  // Widening by interleaving each element with its sign (or with zero):
  // the cheapest unpack on every instruction set, at the price of a fixed
  // shuffle of the lanes over the parts, which lane_order() undoes.
  template <class T, bool Signed>
  RINGSPOT_INLINE static void spread(Part* out, Vec<T, N / sizeof(T)> v) {
    if constexpr (sizeof(T) == sizeof(S)) {
      *out += v;
    } else {
      constexpr int M = N / sizeof(T);
      using T2 = typename Wider<T>::type;
      using Out = Vec<T2, M / 2>;
      const Vec<T, M> sign = Signed ? Vec<T, M>(v < 0) : Vec<T, M>{};
      const auto seq = std::make_index_sequence<M>{};
      spread<T2, true>(out, reinterpret_cast<Out>(interleave<false, T, M>(v, sign, seq)));
      spread<T2, true>(out + sizeof(S) / sizeof(T2), reinterpret_cast<Out>(interleave<true, T, M>(v, sign, seq)));
    }
  }
  RINGSPOT_INLINE static void add(Wide& w, Bytes b) { spread<std::int8_t, true>(w.p, b); }
  RINGSPOT_INLINE static void add(Wide& w, Counts c) { spread<std::int8_t, false>(w.p, reinterpret_cast<Bytes>(c)); }

  // lane[q] = the lane (col offset) that element q of the parts, read in
  // memory order, belongs to.
  RINGSPOT_INLINE static void lane_order(int* lane) {
    Bytes index;
    for (int k = 0; k < N; ++k) index[k] = static_cast<std::int8_t>(k);
    Wide w{};
    add(w, index);
    S spread_index[N];
    std::memcpy(spread_index, w.p, sizeof spread_index);
    for (int q = 0; q < N; ++q) lane[q] = static_cast<int>(spread_index[q]);
  }

  // Adds, per lane k, the 0/1 bytes of one row over cols [a + k, b + k).
  // Ends past the copied cols only occur at the image's edges (the copy
  // covers all the window's disks reach), where the prefix is constant.
  RINGSPOT_INLINE static void add_window(const Region& copy, Wide& w, std::int64_t row, std::int64_t a,
                                         std::int64_t b) {
    const std::int64_t lo = copy.first_col - PAD;
    const std::int64_t hi = copy.last_col + 2 + PAD - N;
    a = std::clamp(a, lo, hi);
    b = std::clamp(b, lo, hi);
    const std::uint8_t* line = prefix_at(copy, row, 0);
    for (std::int64_t s = a; s < b;) {
      const std::int64_t e = std::min(b, s + PREFIX_SPAN);
      add(w, load_counts(line + e) - load_counts(line + s));
      s = e;
    }
  }

  // Sums 0/1 byte vectors in byte lanes, widening before they could overflow.
  struct ByteSum {
    Bytes sum{};
    int terms = 0;
    RINGSPOT_INLINE void plus(Wide& w, Bytes b) {
      sum += b;
      if (++terms == BYTE_TERMS) flush(w);
    }
    RINGSPOT_INLINE void step(Wide& w, Bytes in, Bytes out) {
      sum += in;
      sum -= out;
      if (++terms == BYTE_TERMS) flush(w);
    }
    RINGSPOT_INLINE void flush(Wide& w) {
      add(w, sum);
      sum = Bytes{};
      terms = 0;
    }
  };

  // Disk plus centre column of (x + k, y0) for every lane k.
  template <bool Prefix>
  RINGSPOT_INLINE static Wide first_row(const Region& copy, std::int64_t x, std::int64_t y0) {
    Wide w{};
    ByteSum sum;
    const std::int64_t r = copy.radius;
    const std::int64_t j_lo = std::max(-r, -y0);
    const std::int64_t j_hi = std::min(r, copy.rows - 1 - y0);
    const std::int64_t i_min = -(N - 1) - x;  // lanes left of this offset all miss the image
    const std::int64_t i_max = copy.cols - 1 - x;
    for (std::int64_t j = j_lo; j <= j_hi; ++j) {
      const std::int64_t row = y0 + j;
      const std::int64_t half = half_width(copy, j);
      if constexpr (Prefix) {
        add_window(copy, w, row, x - half, x + half + 1);
      } else {
        const std::int64_t last = std::min(half, i_max);
        for (std::int64_t i = std::max(-half, i_min); i <= last; ++i) sum.plus(w, load(mask_at(copy, row, x + i)));
      }
      if (i_max >= 0) sum.plus(w, load(mask_at(copy, row, x)));
    }
    sum.flush(w);
    return w;
  }

  // Adds the centre row and the centre's own pixel of (x + k, y).
  template <bool Prefix, bool Clipped>
  RINGSPOT_INLINE static void add_centre_row(const Region& copy, Wide& w, std::int64_t x, std::int64_t y) {
    const std::int64_t r = copy.radius;
    if (Clipped && y > copy.rows - 1) return;
    const bool own = !Clipped || x <= copy.cols - 1;
    if constexpr (Prefix) {
      if (!Clipped && 2 * r + 1 <= PREFIX_SPAN) {
        const std::uint8_t* line = prefix_at(copy, y, x);
        add(w, load_counts(line + r + 1) - load_counts(line - r));
      } else {
        add_window(copy, w, y, x - r, x + r + 1);
      }
      if (own) add(w, load(mask_at(copy, y, x)));
    } else {
      // 2r + 2 <= 26 terms: one byte sum.
      const std::uint8_t* centre = mask_at(copy, y, x);
      const std::int64_t i_lo = Clipped ? std::max(-r, -(N - 1) - x) : -r;
      const std::int64_t i_hi = Clipped ? std::min(r, copy.cols - 1 - x) : r;
      // Two sums, so the adds do not wait on each other.
      Bytes even{}, odd{};
      std::int64_t i = i_lo;
      for (; i + 1 <= i_hi; i += 2) {
        even += load(centre + i);
        odd += load(centre + i + 1);
      }
      if (i <= i_hi) even += load(centre + i);
      if (own) odd += load(centre);
      add(w, even + odd);
    }
  }

  // Disk plus centre column from (x + k, y) to (x + k, y + 1): at each col
  // offset i the disk's column gains row y + 1 + h_i and loses row y - h_i;
  // the centre column (i = 0, h = r) counts once more.
  RINGSPOT_INLINE static void step_inside(const Region& copy, Wide& w, std::int64_t x, std::int64_t y) {
    const std::int64_t r = copy.radius;
    const std::int64_t pitch = copy.pitch;
    const std::uint8_t* p = mask_at(copy, y, x);
    const std::int64_t* offsets = copy.steps;
    const std::int64_t count = 2 * r + 1;
    // Byte sums wrap, so only each chunk's total must fit a byte lane; two
    // pairs of sums keep the adds off one dependency chain.
    Bytes in0 = load(p + (1 + r) * pitch), out0 = load(p - r * pitch);
    Bytes in1{}, out1{};
    std::int64_t t = 0;
    std::int64_t budget = BYTE_TERMS - 1;
    while (t < count) {
      const std::int64_t end = std::min(count, t + budget);
      for (; t + 1 < end; t += 2) {
        const std::int64_t enter0 = offsets[t], enter1 = offsets[t + 1];
        in0 += load(p + enter0);
        out0 += load(p + (pitch + 2 * (t - r) - enter0));
        in1 += load(p + enter1);
        out1 += load(p + (pitch + 2 * (t + 1 - r) - enter1));
      }
      if (t < end) {
        const std::int64_t enter = offsets[t];
        in0 += load(p + enter);
        out0 += load(p + (pitch + 2 * (t - r) - enter));
        ++t;
      }
      add(w, (in0 + in1) - (out0 + out1));
      in0 = in1 = out0 = out1 = Bytes{};
      budget = BYTE_TERMS;
    }
  }

  // Steps y -> y + 1 .. y + BLOCK - 1 -> y + BLOCK in one pass over the col
  // offsets: each offset's rows for the BLOCK steps are adjacent, so the
  // pass walks the copy in order instead of touching the whole disk's cache
  // lines once per step, and each offset's table entry serves all steps.
  RINGSPOT_INLINE static void step_block_inside(const Region& copy, Wide* delta, std::int64_t x, std::int64_t y) {
    const std::int64_t r = copy.radius;
    const std::int64_t pitch = copy.pitch;
    const std::uint8_t* p = mask_at(copy, y, x);
    const std::int64_t* offsets = copy.steps;
    const std::int64_t count = 2 * r + 1;
    Bytes sum[BLOCK];
#pragma GCC unroll 8
    for (int k = 0; k < BLOCK; ++k) {
      delta[k] = Wide{};
      sum[k] = load(p + k * pitch + (1 + r) * pitch) - load(p + k * pitch - r * pitch);
    }
    std::int64_t t = 0;
    std::int64_t budget = BYTE_TERMS - 1;
    while (t < count) {
      const std::int64_t end = std::min(count, t + budget);
      for (; t < end; ++t) {
        const std::int64_t enter = offsets[t];
        const std::int64_t leave = pitch + 2 * (t - r) - enter;
        const std::uint8_t* q = p;
#pragma GCC unroll 8
        for (int k = 0; k < BLOCK; ++k, q += pitch) sum[k] += load(q + enter) - load(q + leave);
      }
#pragma GCC unroll 8
      for (int k = 0; k < BLOCK; ++k) {
        add(delta[k], sum[k]);
        sum[k] = Bytes{};
      }
      budget = BYTE_TERMS;
    }
  }

  // The same step for a run that reaches past the image: offsets whose
  // lanes all miss the image are skipped, and so are rows outside it.
  RINGSPOT_INLINE static void step_clipped(const Region& copy, Wide& w, std::int64_t x, std::int64_t y) {
    const std::int64_t r = copy.radius;
    const std::int64_t last_row = copy.rows - 1;
    ByteSum sum;
    const std::int64_t i_lo = std::max(-r, -(N - 1) - x);
    const std::int64_t i_hi = std::min(r, copy.cols - 1 - x);
    for (std::int64_t i = i_lo; i <= i_hi; ++i) {
      const std::int64_t half = half_width(copy, i);
      const std::int64_t enter = y + 1 + half;
      const std::int64_t leave = y - half;
      const Bytes in = enter <= last_row ? load(mask_at(copy, enter, x + i)) : Bytes{};
      const Bytes out = leave >= 0 && leave <= last_row ? load(mask_at(copy, leave, x + i)) : Bytes{};
      sum.step(w, in, out);
    }
    if (i_lo <= 0 && i_hi >= 0) {
      const Bytes in = y + 1 + r <= last_row ? load(mask_at(copy, y + 1 + r, x)) : Bytes{};
      const Bytes out = y - r >= 0 && y - r <= last_row ? load(mask_at(copy, y - r, x)) : Bytes{};
      sum.step(w, in, out);
    }
    sum.flush(w);
  }

  // Per lane k: the best score over rows y0 .. y1 of col x + k and the last
  // row that reaches it, into score[k] and row[k].
  template <bool Prefix, bool Clipped>
  RINGSPOT_INLINE static void scan(const Region& copy, const Run& run, std::int64_t* score, std::int64_t* row) {
    for (int k = 0; k < N; ++k) {
      score[k] = -1;
      row[k] = run.y0;
    }
    Wide disk_and_column = first_row<Prefix>(copy, run.x, run.y0);
    Part best[PARTS];
    Part at[PARTS];
    Part index{};
    std::int64_t base = run.y0;
    auto restart = [&]() __attribute__((always_inline)) {
#pragma GCC unroll 8
      for (int q = 0; q < PARTS; ++q) {
        best[q] = Part{} - 1;
        at[q] = Part{};
      }
      index = Part{};
    };
    int lane[N];
    lane_order(lane);
    auto report = [&]() __attribute__((always_inline)) {
      S lane_best[N];
      S lane_at[N];
      std::memcpy(lane_best, best, sizeof lane_best);
      std::memcpy(lane_at, at, sizeof lane_at);
      for (int q = 0; q < N; ++q) {
        const int k = lane[q];
        if (lane_best[q] >= score[k]) {
          score[k] = lane_best[q];
          row[k] = base + lane_at[q];
        }
      }
    };
    restart();
    std::int64_t steps = 0;
    auto visit = [&](std::int64_t y) __attribute__((always_inline)) {
      Wide s = disk_and_column;
      add_centre_row<Prefix, Clipped>(copy, s, run.x, y);
#pragma GCC unroll 8
      for (int q = 0; q < PARTS; ++q) {
        const auto worse = best[q] > s.p[q];  // ties go to the later row
        best[q] = worse ? best[q] : s.p[q];
        at[q] = worse ? at[q] : index;
      }
    };
    // After the step from row y to y + 1.
    auto advance = [&](std::int64_t y) __attribute__((always_inline)) {
      index += 1;
      if (++steps == SEGMENT_STEPS) {
        report();
        restart();
        base = y + 1;
        steps = 0;
      }
    };
    visit(run.y0);
    std::int64_t y = run.y0;
    if constexpr (!Clipped) {
      while (run.y1 - y >= BLOCK) {
        Wide delta[BLOCK];
        step_block_inside(copy, delta, run.x, y);
#pragma GCC unroll 8
        for (int k = 0; k < BLOCK; ++k, ++y) {
#pragma GCC unroll 8
          for (int q = 0; q < PARTS; ++q) disk_and_column.p[q] += delta[k].p[q];
          advance(y);
          visit(y + 1);
        }
      }
    }
    for (; y < run.y1; ++y) {
      if constexpr (Clipped) {
        step_clipped(copy, disk_and_column, run.x, y);
      } else {
        step_inside(copy, disk_and_column, run.x, y);
      }
      advance(y);
      visit(y + 1);
    }
    report();
  }
};

// Score lanes wide enough for the largest score of the disk.
enum class LaneWidth { bits16, bits32, bits64 };

// Every kernel for N lanes behind one switch: the run's shape and the lane
// width are known per call, the kernel's loops are specialised for them.
template <int N>
RINGSPOT_INLINE void scan_any(const Region& copy, LaneWidth width, bool prefix, const Run& run, std::int64_t* score,
                              std::int64_t* row) {
  auto go = [&](auto lane) __attribute__((always_inline)) {
    using K = Kernel<N, decltype(lane)>;
    if (prefix) {
      if (run.clipped) {
        K::template scan<true, true>(copy, run, score, row);
      } else {
        K::template scan<true, false>(copy, run, score, row);
      }
    } else if (run.clipped) {
      K::template scan<false, true>(copy, run, score, row);
    } else {
      K::template scan<false, false>(copy, run, score, row);
    }
  };
  switch (width) {
    case LaneWidth::bits16: go(std::int16_t{}); break;
    case LaneWidth::bits32: go(std::int32_t{}); break;
    case LaneWidth::bits64: go(std::int64_t{}); break;
  }
}

}  // namespace ringspot::tile_kernel

#pragma GCC diagnostic pop

#undef RINGSPOT_INLINE
