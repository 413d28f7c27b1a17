// The half-width tables of disks about a pixel's centre, kept per thread.

#include "search/aperture_spans.h"

#include <array>
#include <new>
#include <vector>

namespace ringspot {
namespace {

struct KeptTable {
  double radius = -1;
  std::vector<std::int64_t> widths;
};

// Enough for a fit's rings (the quality ring's two, the background's outer).
constexpr std::size_t KEPT_TABLES = 6;

struct Tables {
  std::array<KeptTable, KEPT_TABLES> kept;
  std::size_t next = 0;  // the one replaced next
};

void fill_widths(double radius, std::vector<std::int64_t>& widths) {
  const double radius2 = radius * radius;
  const auto inside = [&](std::int64_t k, double d2) {
    const auto fk = static_cast<double>(k);
    return fk * fk + d2 <= radius2;
  };
  widths.clear();
  for (std::int64_t d = 0;; ++d) {
    const auto fd = static_cast<double>(d);
    const double d2 = fd * fd;
    if (!inside(0, d2)) break;
    auto k = static_cast<std::int64_t>(std::sqrt(std::max(radius2 - d2, 0.0)));
    while (!inside(k, d2)) --k;
    while (inside(k + 1, d2)) ++k;
    widths.push_back(k);
  }
}

}  // namespace

std::span<const std::int64_t> pixel_centred_half_widths(double radius) {
  if (!(radius >= 0 && radius <= LARGEST_TABLED_RADIUS)) return {};
  thread_local Tables tables;
  for (const KeptTable& table : tables.kept) {
    if (table.radius == radius) return table.widths;
  }
  KeptTable& table = tables.kept[tables.next];
  tables.next = (tables.next + 1) % KEPT_TABLES;
  try {
    table.radius = -1;
    fill_widths(radius, table.widths);
  } catch (const std::bad_alloc&) {
    std::vector<std::int64_t>().swap(table.widths);
    return {};
  }
  table.radius = radius;
  return table.widths;
}

}  // namespace ringspot
