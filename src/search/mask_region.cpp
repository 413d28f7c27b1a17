// Laying out and filling the 0/1 copy a tile search reads: orientation, the
// rows and cols the window's disks reach, padding, per-row prefix counts.

#include "search/mask_region.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "search/cpu_paths.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ringspot {
namespace {

constexpr std::int64_t CACHE_LINE = 64;
// Offsets whose half-width is kept in a table; wider disks compute the rest.
constexpr std::int64_t HALF_WIDTH_TABLE_MAX = std::int64_t{1} << 20;

std::int64_t round_up(std::int64_t n, std::int64_t unit) { return (n + unit - 1) / unit * unit; }

// A pitch that is an odd number of cache lines spreads the disk's rows over
// every cache set; a power-of-two pitch would pile them onto a few.
std::int64_t spread_pitch(std::int64_t bytes) {
  std::int64_t pitch = round_up(std::max<std::int64_t>(bytes, 1), CACHE_LINE);
  if ((pitch / CACHE_LINE) % 2 == 0) pitch += CACHE_LINE;
  return pitch;
}

std::size_t aligned(std::size_t bytes) {
  return static_cast<std::size_t>(round_up(static_cast<std::int64_t>(bytes), CACHE_LINE));
}

// Writes 1 for each 255 byte of a contiguous run, 0 for any other.
void convert_contiguous(std::uint8_t* out, const std::uint8_t* in, std::int64_t n) {
  typedef std::uint8_t Bytes __attribute__((vector_size(16)));
  std::int64_t k = 0;
  const Bytes ones = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  for (; k + 16 <= n; k += 16) {
    Bytes v;
    std::memcpy(&v, in + k, 16);
    const Bytes bright = reinterpret_cast<Bytes>(v == 255) & ones;
    std::memcpy(out + k, &bright, 16);
  }
  for (; k < n; ++k) out[k] = in[k] == 255;
}

// Exclusive prefix counts of a 0/1 row, modulo 256: out[e] = sum of
// in[0 .. e-1], for e = 0 .. n. Sixteen at a time: a log-step scan inside
// the vector, then the running total carried in. The carry grows by each
// chunk's own total, taken from its scan before the carry is added, so the
// only chain from chunk to chunk is one add; the scans overlap.
typedef std::uint8_t Bytes16 __attribute__((vector_size(16)));

// The inclusive sums of a vector's 16 bytes, in four shifted adds.
[[gnu::always_inline]] inline Bytes16 scan16(Bytes16 v) {
  const Bytes16 zero{};
  v += __builtin_shufflevector(zero, v, 0, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30);
  v += __builtin_shufflevector(zero, v, 0, 0, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29);
  v += __builtin_shufflevector(zero, v, 0, 0, 0, 0, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27);
  v += __builtin_shufflevector(zero, v, 0, 0, 0, 0, 0, 0, 0, 0, 16, 17, 18, 19, 20, 21, 22, 23);
  return v;
}

void prefix_counts(std::uint8_t* out, const std::uint8_t* in, std::int64_t n) {
  typedef Bytes16 Bytes;
  Bytes carry{};
  out[0] = 0;
  std::int64_t k = 0;
  for (; k + 16 <= n; k += 16) {
    Bytes v;
    std::memcpy(&v, in + k, 16);
    v = scan16(v);
    const Bytes counted = v + carry;
    std::memcpy(out + k + 1, &counted, 16);
    carry += __builtin_shufflevector(v, v, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15);
  }
  std::uint8_t total = carry[0];
  for (; k < n; ++k) {
    total = static_cast<std::uint8_t>(total + in[k]);
    out[k + 1] = total;
  }
}

#if defined(__x86_64__)
// One chunk of 32 bytes: its 0/1 bytes into `body`, their inclusive counts
// returned. The log-step scan runs in both 16-byte halves at once; the low
// half's total is then added to the high half.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i convert_and_scan_avx2(std::uint8_t* body,
                                                                                 const std::uint8_t* in) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  const __m256i bright = _mm256_and_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(-1)), _mm256_set1_epi8(1));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(body), bright);
  __m256i scan = _mm256_add_epi8(bright, _mm256_slli_si256(bright, 1));
  scan = _mm256_add_epi8(scan, _mm256_slli_si256(scan, 2));
  scan = _mm256_add_epi8(scan, _mm256_slli_si256(scan, 4));
  scan = _mm256_add_epi8(scan, _mm256_slli_si256(scan, 8));
  // Each half's total in all its bytes; the low one moved to the high half,
  // zeros below.
  const __m256i halves = _mm256_shuffle_epi8(scan, _mm256_set1_epi8(15));
  return _mm256_add_epi8(scan, _mm256_permute2x128_si256(halves, halves, 0x08));
}

// A row's last bytes past its whole chunks go again as a chunk from this many
// on; fewer are left to the scalar loop, which is faster for them (a tail of
// 3 after 128 bytes: 6.1 ns a row by the loop, 7.0 as a chunk again).
constexpr std::int64_t TAIL_AGAIN_FROM = 8;

// convert_contiguous and prefix_counts in one pass, 32 bytes at a time:
// the 0/1 bytes go to `body`, their exclusive counts to `counts`, each
// chunk's total added to the carry. A row of 32 bytes or more ends with its
// last 32 again, from the count before them (already stored): the bytes they
// share with the chunk before are written twice with the same values, and
// no scalar tail is left.
[[gnu::target("avx2")]] void convert_and_count_avx2(std::uint8_t* body, std::uint8_t* counts, const std::uint8_t* in,
                                                    std::int64_t n) {
  __m256i carry = _mm256_setzero_si256();
  counts[0] = 0;
  std::int64_t k = 0;
  for (; k + 32 <= n; k += 32) {
    const __m256i scan = convert_and_scan_avx2(body + k, in + k);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(counts + k + 1), _mm256_add_epi8(scan, carry));
    // The chunk's total (the high half's last byte) in every byte.
    carry = _mm256_add_epi8(carry, _mm256_permute4x64_epi64(_mm256_shuffle_epi8(scan, _mm256_set1_epi8(15)), 0xFF));
  }
  if (n - k >= TAIL_AGAIN_FROM && n >= 32) {
    k = n - 32;
    const __m256i scan = convert_and_scan_avx2(body + k, in + k);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(counts + k + 1),
                        _mm256_add_epi8(scan, _mm256_set1_epi8(static_cast<char>(counts[k]))));
    return;
  }
  auto total = static_cast<std::uint8_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(carry)));
  for (; k < n; ++k) {
    body[k] = in[k] == 255;
    total = static_cast<std::uint8_t>(total + body[k]);
    counts[k + 1] = total;
  }
}

// The same 64 bytes at a time, the row's last bytes under a mask (so no
// scalar tail). The scan inside each 8-byte group is three shifted adds
// within its qword (its bytes hold at most 8, so nothing carries into the
// next); the groups' exclusive totals are a scan of 8 qwords by aligns, added
// to each group's bytes by one shuffle; the carry from chunk to chunk is the
// count of the chunk's 255s, kept in a scalar.
// GCC 12's AVX-512 headers build their results on an undefined vector, which
// its own analysis then reports as maybe uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// One chunk: the 0/1 bytes of in[0 .. 64) into body, their inclusive counts
// plus `carry` into counts; with a `live` mask, of its bytes only (nothing
// else is read or written). Returns the chunk's count of 255s.
template <bool MASKED>
[[gnu::target("avx512f,avx512bw,popcnt"), gnu::always_inline]] inline std::uint32_t count_chunk_avx512bw(
    std::uint8_t* body, std::uint8_t* counts, const std::uint8_t* in, __mmask64 live, std::uint32_t carry) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i v = MASKED ? _mm512_maskz_loadu_epi8(live, in) : _mm512_loadu_si512(in);
  const __mmask64 lit = MASKED ? _mm512_mask_cmpeq_epi8_mask(live, v, _mm512_set1_epi8(-1))
                               : _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(-1));
  const __m512i bright = _mm512_maskz_mov_epi8(lit, _mm512_set1_epi8(1));
  __m512i scan = _mm512_add_epi8(bright, _mm512_slli_epi64(bright, 8));
  scan = _mm512_add_epi8(scan, _mm512_slli_epi64(scan, 16));
  scan = _mm512_add_epi8(scan, _mm512_slli_epi64(scan, 32));
  // Each group's total, then the totals of the groups before it, then those
  // in each of the group's bytes (byte 0 of each qword spread over its 8: the
  // shuffle indexes each 16-byte lane, 0 for its low qword, 8 for its high one).
  __m512i before = _mm512_alignr_epi64(_mm512_srli_epi64(scan, 56), zero, 7);
  before = _mm512_add_epi64(before, _mm512_alignr_epi64(before, zero, 7));
  before = _mm512_add_epi64(before, _mm512_alignr_epi64(before, zero, 6));
  before = _mm512_add_epi64(before, _mm512_alignr_epi64(before, zero, 4));
  constexpr long long HIGH = 0x0808080808080808LL;
  const __m512i spread = _mm512_set_epi64(HIGH, 0, HIGH, 0, HIGH, 0, HIGH, 0);
  scan = _mm512_add_epi8(scan, _mm512_shuffle_epi8(before, spread));
  const __m512i counted = _mm512_add_epi8(scan, _mm512_set1_epi8(static_cast<char>(carry)));
  if (MASKED) {
    _mm512_mask_storeu_epi8(body, live, bright);
    _mm512_mask_storeu_epi8(counts, live, counted);
  } else {
    _mm512_storeu_si512(body, bright);
    _mm512_storeu_si512(counts, counted);
  }
  return static_cast<std::uint32_t>(__builtin_popcountll(lit));
}

// Rows shorter than this go 32 bytes at a time: the 64-byte chunk takes
// about the ops of two 32-byte ones but half the loads and stores, which only
// pays once a row's whole chunks outweigh its masked last one (measured on a
// Zen 5: 46.7 against 44.8 ps a byte at 229 bytes, 38.3 against 52.0 at 441).
constexpr std::int64_t CHUNKS_OF_64_FROM = 320;

[[gnu::target("avx512f,avx512bw,popcnt")]] void convert_and_count_avx512bw(std::uint8_t* body, std::uint8_t* counts,
                                                                           const std::uint8_t* in, std::int64_t n) {
  if (n < CHUNKS_OF_64_FROM) {
    convert_and_count_avx2(body, counts, in, n);
    return;
  }
  std::uint32_t carry = 0;
  counts[0] = 0;
  std::int64_t k = 0;
  for (; k + 64 <= n; k += 64) carry += count_chunk_avx512bw<false>(body + k, counts + k + 1, in + k, 0, carry);
  if (k < n) count_chunk_avx512bw<true>(body + k, counts + k + 1, in + k, (__mmask64{1} << (n - k)) - 1, carry);
}
#pragma GCC diagnostic pop
#endif

void convert_and_count_sse2(std::uint8_t* body, std::uint8_t* counts, const std::uint8_t* in, std::int64_t n) {
  convert_contiguous(body, in, n);
  prefix_counts(counts, body, n);
}

// One row per path. The plain vector code (SSE2 on x86-64) runs on any CPU
// the wheel runs on, as the scalar path does.
struct FillRow {
  CpuPath path;
  RowFillPath fill;
};
const FillRow FILL_ROWS[] = {
    {CpuPath::scalar, {"sse2", &convert_and_count_sse2}},
#if defined(__x86_64__)
    {CpuPath::avx2, {"avx2", &convert_and_count_avx2}},
    {CpuPath::avx512bw, {"avx512bw", &convert_and_count_avx512bw}},
#endif
};

struct RunnableFills {
  std::array<RowFillPath, std::size(FILL_ROWS)> paths{};
  std::size_t size = 0;
  RunnableFills() {
    for (const FillRow& row : FILL_ROWS) {
      if (cpu_runs(row.path)) paths[size++] = row.fill;
    }
  }
};

const RunnableFills& runnable_fills() {
  static const RunnableFills found;
  return found;
}

}  // namespace

RegionLayout::RegionLayout(const ImageView& image, const SearchWindow& window, std::uint32_t disk_radius)
    : radius(disk_radius) {
  // A stride along an axis of length 1 never moves; treat it as 0.
  const std::int64_t row_step = image.rows <= 1 ? 0 : image.row_stride;
  const std::int64_t col_step = image.cols <= 1 ? 0 : image.col_stride;
  // Identical rows (zero row stride) are stored once; otherwise the copy
  // reads along the contiguous axis when only one of them is.
  const bool col_unit = col_step == 1 || col_step == -1;
  const bool row_unit = row_step == 1 || row_step == -1;
  transposed = row_step != 0 && (col_step == 0 || (!col_unit && row_unit));
  view = transposed ? ImageView{image.data, image.cols, image.rows, col_step, row_step}
                    : ImageView{image.data, image.rows, image.cols, row_step, col_step};

  const auto rows = static_cast<std::int64_t>(view.rows);
  const auto cols = static_cast<std::int64_t>(view.cols);
  const std::int64_t r = disk_radius;
  cand_col_lo = transposed ? window.y_lo : window.x_lo;
  cand_col_hi = transposed ? window.y_hi : window.x_hi;
  cand_row_lo = transposed ? window.x_lo : window.y_lo;
  cand_row_hi = transposed ? window.x_hi : window.y_hi;
  if (rows == 0 || cols == 0) {
    cand_col_hi = cand_col_lo - 1;
    cand_row_hi = cand_row_lo - 1;
    return;
  }
  cand_col_hi = std::min(cand_col_hi, cols - 1 + r);
  cand_row_hi = std::min(cand_row_hi, rows - 1 + r);
  if (cand_col_lo > cand_col_hi || cand_row_lo > cand_row_hi) return;
  empty = false;

  first_row = std::max<std::int64_t>(0, cand_row_lo - r);
  last_row = std::min(rows - 1, cand_row_hi + r);
  first_col = std::max<std::int64_t>(0, cand_col_lo - r);
  // Only what the disks reach is read: the lanes of a last run that lie past
  // the candidates read the zero padding after the row instead.
  last_col = std::min(cols - 1, cand_col_hi + r);
  std::int64_t width = last_col - first_col + 1;

  const bool same_rows = view.row_stride == 0;
  const bool fits_width = 2 * r + 1 <= cols && r < HALF_WIDTH_TABLE_MAX;
  if (!same_rows && fits_width) {
    margin_above = std::max<std::int64_t>(0, first_row - (cand_row_lo - r));
    margin_below = std::max<std::int64_t>(0, cand_row_hi + r - last_row);
  }
  if (fits_width) {
    // Zero cols past the image's left and right edges, beyond the row's
    // padding, so that the runs of candidates near those edges read zeros
    // there instead of being clipped: the first run's disks reach
    // cand_col_lo - r, and a last run of LANES past cand_col_hi reaches
    // cand_col_hi + LANES - 1 + r (cols past the image cost only zeros).
    first_col = std::min(first_col, cand_col_lo - r + PAD);
    if (cand_col_hi + r > cols - 1) last_col = std::max(last_col, cand_col_hi + LANES - 1 + r - PAD);
    width = last_col - first_col + 1;
  }
  stored_rows = same_rows ? 1 : margin_above + (last_row - first_row + 1) + margin_below;
  pitch = same_rows ? 0 : mask_pitch(width);
  has_prefix = r > DIRECT_RADIUS_MAX;
  if (has_prefix) prefix_pitch = same_rows ? 0 : prefix_row_pitch(width);

  // Only offsets at which a candidate's disk can meet the image are ever
  // asked for: rows 0 .. rows - 1 from the candidates' rows, cols 0 ..
  // cols - 1 from the candidates' cols and the lanes of a run past them. A
  // huge disk over a small image needs a table the image's size.
  const std::int64_t reach =
      std::max({cand_row_hi, rows - 1 - cand_row_lo, cand_col_hi + LANES, cols - 1 - cand_col_lo});
  half_width_count = std::min({r, reach, HALF_WIDTH_TABLE_MAX}) + 1;
  // A disk that fits inside the image in both directions can be scanned
  // without clipping: only then are the step offsets worth a table.
  const bool disk_fits = fits_width && (2 * r + 1 <= rows || !same_rows);
  step_offset_count = disk_fits ? 2 * r + 1 : 0;
}

std::int64_t RegionLayout::mask_pitch(std::int64_t width) { return spread_pitch(width + 2 * PAD); }

std::int64_t RegionLayout::prefix_row_pitch(std::int64_t width) { return spread_pitch(width + 1 + 2 * PAD); }

std::size_t RegionLayout::mask_bytes() const {
  if (empty) return 0;
  const std::int64_t width = last_col - first_col + 1;
  // One row's worth even at pitch 0, since the stored row is read in full.
  return aligned(static_cast<std::size_t>(std::max(pitch, round_up(width + 2 * PAD, CACHE_LINE)) * (stored_rows - 1) +
                                          round_up(width + 2 * PAD, CACHE_LINE)));
}

std::size_t RegionLayout::prefix_bytes() const {
  if (empty || !has_prefix) return 0;
  const std::int64_t elements = last_col - first_col + 1 + 1 + 2 * PAD;
  return aligned(static_cast<std::size_t>(prefix_pitch * (stored_rows - 1) + elements));
}

std::size_t RegionLayout::bytes() const {
  return mask_bytes() + prefix_bytes() + aligned(static_cast<std::size_t>(4 * half_width_count)) +
         aligned(static_cast<std::size_t>(8 * step_offset_count));
}

MaskRegion::MaskRegion(const RegionLayout& layout, RegionScratch& scratch) : layout_(layout) {
  std::uint8_t* memory = scratch.reserve(layout_.bytes());
  mask_ = memory;
  memory += layout_.mask_bytes();
  prefix_ = layout_.has_prefix ? memory : nullptr;
  memory += layout_.prefix_bytes();
  half_widths_ = reinterpret_cast<std::int32_t*>(memory);
  memory += aligned(static_cast<std::size_t>(4 * layout_.half_width_count));
  step_offsets_ = layout_.step_offset_count > 0 ? reinterpret_cast<std::int64_t*>(memory) : nullptr;

  const std::uint64_t radius = layout_.radius;
  disk_half_widths(layout_.radius, half_widths_, layout_.half_width_count);
  const auto half_width_at = [&](std::int64_t offset) -> std::int64_t {
    const std::int64_t a = offset < 0 ? -offset : offset;
    return a < layout_.half_width_count ? std::int64_t{half_widths_[a]}
                                        : disk_half_width(radius, static_cast<std::uint64_t>(a));
  };
  const auto r = static_cast<std::int64_t>(radius);
  score_bound_ = disk_score_bound(layout_.radius);
  // For the step from row y to y + 1 at col offset i (i = -r .. r), the byte
  // entering the disk lies (1 + h_i) rows below the centre and i cols right.
  for (std::int64_t t = 0; t < layout_.step_offset_count; ++t) {
    const std::int64_t i = t - r;
    step_offsets_[t] = (1 + half_width_at(i)) * layout_.pitch + i;
  }
}

void MaskRegion::fill_rows(std::int64_t begin, std::int64_t end) {
  const RegionLayout& layout = layout_;
  if (layout.empty) return;
  const std::int64_t width = layout.last_col - layout.first_col + 1;
  const std::int64_t row_bytes = width + 2 * RegionLayout::PAD;
  const std::int64_t stored_bytes = round_up(row_bytes, CACHE_LINE);
  const std::int64_t image_rows = layout.stored_rows - layout.margin_above - layout.margin_below;
  // The copy's cols first_col .. last_col: zero cols past the image's edges
  // (lead before col 0, trail after its last), the image's between. Taken
  // before the loop, whose byte stores may alias anything.
  const std::int64_t lead = std::max<std::int64_t>(0, -layout.first_col);
  const std::int64_t seen =
      std::min(layout.last_col, static_cast<std::int64_t>(layout.view.cols) - 1) - (layout.first_col + lead) + 1;
  const std::int64_t trail = width - lead - seen;
  for (std::int64_t s = begin; s < end; ++s) {
    std::uint8_t* out = mask_ + s * layout.pitch;
    const std::int64_t row = layout.first_row + s - layout.margin_above;
    if (s < layout.margin_above || s >= layout.margin_above + image_rows) {
      std::memset(out, 0, static_cast<std::size_t>(stored_bytes));
      if (layout.has_prefix) std::memset(prefix_ + s * layout.prefix_pitch, 0, static_cast<std::size_t>(row_bytes + 1));
      continue;
    }
    const std::uint8_t* in =
        layout.view.data + row * layout.view.row_stride + (layout.first_col + lead) * layout.view.col_stride;
    // The pads' memsets keep their constant size, which the compiler writes
    // out as stores; the cols past the image are set apart, when there are any.
    std::memset(out, 0, RegionLayout::PAD);
    if (lead > 0) std::memset(out + RegionLayout::PAD, 0, static_cast<std::size_t>(lead));
    std::uint8_t* body = out + RegionLayout::PAD + lead;
    std::uint8_t* counts = layout.has_prefix ? prefix_ + s * layout.prefix_pitch : nullptr;
    bool counted = false;
    if (layout.view.col_stride == 1 && counts != nullptr) {
      static const auto convert_and_count = runnable_row_fills().back().fill;
      convert_and_count(body, counts + RegionLayout::PAD + lead, in, seen);
      counted = true;
    } else if (layout.view.col_stride == 1) {
      convert_contiguous(body, in, seen);
    } else if (layout.view.col_stride == 0) {
      std::memset(body, *in == 255, static_cast<std::size_t>(seen));
    } else {
      for (std::int64_t k = 0; k < seen; ++k) body[k] = in[k * layout.view.col_stride] == 255;
    }
    std::memset(body + seen, 0, static_cast<std::size_t>(trail + stored_bytes - row_bytes + RegionLayout::PAD));
    if (counts != nullptr) {
      // The pads and the cols past the image hold zeros: their counts are
      // 0 before the image's cols and their total after them, so only the
      // image's cols are scanned.
      std::uint8_t* image_counts = counts + RegionLayout::PAD + lead;
      std::memset(counts, 0, RegionLayout::PAD);
      if (lead > 0) std::memset(counts + RegionLayout::PAD, 0, static_cast<std::size_t>(lead));
      if (!counted) prefix_counts(image_counts, body, seen);
      std::memset(image_counts + seen + 1, image_counts[seen], RegionLayout::PAD);
      if (trail > 0) {
        std::memset(image_counts + seen + 1 + RegionLayout::PAD, image_counts[seen], static_cast<std::size_t>(trail));
      }
    }
  }
}

std::span<const RowFillPath> runnable_row_fills() {
  const RunnableFills& found = runnable_fills();
  return std::span<const RowFillPath>(found.paths.data(), found.size);
}

}  // namespace ringspot
