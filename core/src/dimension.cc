/*
 * Helpers that check and measure array shapes and half-open regions, one range per dimension. They
 * keep no state, so calls need no order. Bad input is met in three ways: an error result, a panic,
 * or, for the item count, a clamp to the largest value.
 */
#include "dimension.h"

#include <algorithm>
#include <limits>

namespace voq {

void display_to(std::string& out, const Range& range) {
  append_display(out, range.begin);
  out += "..";
  append_display(out, range.end);
}

Result<Dims> dims_from(std::span<const uint64_t> extents) {
  if (extents.size() > NDIM_MAX) return std::unexpected(too_many_dimensions_error(extents.size()));
  return Dims::from(extents);
}

// Despite the name the rank is checked: above NDIM_MAX this panics with the message that dims_from
// returns as an error.
Dims dims_unchecked(std::span<const uint64_t> extents) {
  if (extents.size() > NDIM_MAX) [[unlikely]] {
    panic(too_many_dimensions_error(extents.size()).message());
  }
  return Dims::from(extents);
}

// False for an empty list, in line with saturating_item_count, which gives a zero-dimensional
// shape one item.
bool dims_any_zero(std::span<const uint64_t> extents) {
  return std::ranges::any_of(extents, [](uint64_t extent) { return extent == 0; });
}

Dims region_extents(std::span<const Range> region) {
  Dims out = Dims::with_len(region.size());
  for (size_t d = 0; d < region.size(); ++d) out[d] = region[d].len();
  return out;
}

Region full_region(std::span<const uint64_t> extents) {
  Region out = Region::with_len(extents.size());
  for (size_t d = 0; d < extents.size(); ++d) out[d] = Range{0, extents[d]};
  return out;
}

uint64_t saturating_item_count(std::span<const uint64_t> extents) {
  uint64_t n = 1;
  for (uint64_t extent : extents) {
    // 2^40 x 2^40 would wrap to 0 and pass for an empty shape; it gives 2^64 - 1 instead.
    if (__builtin_mul_overflow(n, extent, &n)) return std::numeric_limits<uint64_t>::max();
  }
  return n;
}

bool region_contains(std::span<const Range> outer, std::span<const Range> inner) {
  if (outer.size() != inner.size()) return false;
  for (size_t d = 0; d < outer.size(); ++d) {
    // Only end points are compared, so an empty inner range lying outside is refused too: 5..5 is
    // not within 0..3.
    if (inner[d].begin < outer[d].begin || inner[d].end > outer[d].end) return false;
  }
  return true;
}

Result<uint64_t> shape_byte_size(std::span<const uint64_t> extents, uint64_t itemsize) {
  uint64_t product = 1;
  for (uint64_t extent : extents) {
    if (__builtin_mul_overflow(product, extent, &product)) {
      return std::unexpected(shape_overflow_error(extents, itemsize));
    }
  }
  // The item count can fit while the bytes do not: 2^61 items of 8 bytes make 2^64, one past the
  // maximum.
  if (__builtin_mul_overflow(product, itemsize, &product)) {
    return std::unexpected(shape_overflow_error(extents, itemsize));
  }
  return product;
}

Status check_region(std::span<const Range> region, std::span<const uint64_t> extents) {
  if (region.size() != extents.size()) [[unlikely]] {
    return std::unexpected(index_ndim_mismatch_error(extents.size(), region.size()));
  }
  for (size_t d = 0; d < region.size(); ++d) {
    // With begin <= end settled first, bounding end bounds begin as well. Empty ranges pass, even
    // at the edge: 4..4 for an extent of 4.
    if (region[d].begin > region[d].end || region[d].end > extents[d]) [[unlikely]] {
      return std::unexpected(index_out_of_bounds_error(d, region[d], extents[d]));
    }
  }
  return {};
}

uint64_t checked_mul_or_panic(uint64_t a, uint64_t b) {
  uint64_t out;
  // On overflow out holds the wrapped product, which the panic keeps from being returned.
  if (__builtin_mul_overflow(a, b, &out)) [[unlikely]]
    panic("capacity overflow");
  return out;
}

}  // namespace voq
