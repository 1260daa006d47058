// Shapes, regions and the checks every read applies to them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "error.h"
#include "util/inline_vec.h"

namespace voq {

inline constexpr size_t NDIM_MAX = 8;

// A shape: up to NDIM_MAX extents. Zero extents is a 0-d (one-element) shape.
using Dims = InlineVec<uint64_t, NDIM_MAX>;

// A half-open range of element indices along one dimension.
struct Range {
  uint64_t begin = 0;
  uint64_t end = 0;
  constexpr uint64_t len() const { return end - begin; }
  friend constexpr bool operator==(const Range&, const Range&) = default;
};
void display_to(std::string& out, const Range& range);  // "3..7"

// The part of an array a read asks for: one range per dimension.
using Region = InlineVec<Range, NDIM_MAX>;

// Shape from an outside list: more than NDIM_MAX extents is an `Error`.
Result<Dims> dims_from(std::span<const uint64_t> extents);
// Shape from a list the caller has already checked: too many is internal.
Dims dims_unchecked(std::span<const uint64_t> extents);

// Extents of a region (end - begin per dimension).
Dims region_extents(std::span<const Range> region);
// The whole of a shape as a region.
Region full_region(std::span<const uint64_t> extents);

// True when some extent is 0 (the region or shape holds no element); false
// for no extents at all.
bool dims_any_zero(std::span<const uint64_t> extents);

// Sizes that saturate: a size beyond 64 bits is simply "more than any read
// holds".
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

// Product of the extents (1 for none), saturating: a count beyond 64 bits is
// simply "more than any read holds".
uint64_t saturating_item_count(std::span<const uint64_t> extents);

// Whether `outer` holds every element of `inner` (false for another rank).
bool region_contains(std::span<const Range> outer, std::span<const Range> inner);

// Product of the extents (1 for none) times `itemsize`, checked in 64 bits.
Result<uint64_t> shape_byte_size(std::span<const uint64_t> extents, uint64_t itemsize);

// The check every storage read and the region reader apply before any data.
Status check_region(std::span<const Range> region, std::span<const uint64_t> extents);

// Checked 64-bit multiplication for byte sizes of buffers; an overflow is the
// internal failure "capacity overflow" (never an undersized buffer).
uint64_t checked_mul_or_panic(uint64_t a, uint64_t b);

}  // namespace voq
