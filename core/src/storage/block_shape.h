// The two heuristics that choose n-d extents: the storage block shape of an
// array, and the read shapes with which regions are cut into pieces.
#pragma once

#include <cstdint>
#include <span>

#include "dimension.h"
#include "storage/layout_hint.h"
#include "storage/storage_params.h"

namespace voq {

// Gives every free dimension an extent such that one block holds about
// `budget` items, filling the last dimension first and preferring extents
// whose last block overruns the array end by little. Pinned extents
// (`free[i]` false) come back unchanged; a free start extent must be at
// least 1. Both lists need an entry per dimension of `shape`.
//
// Pinned extents that leave no budget (one of 0, or a product beyond 64
// bits) give the free dimensions an extent of 1; the caller rejects a 0.
// Derived extents never exceed 2^30.
BlockShape derive_block_shape(std::span<const uint32_t> start, std::span<const bool> free,
                              uint64_t budget, std::span<const uint64_t> shape);

// Resizes `block` in place toward a product between `min` and `max`: clamps
// it to the region, shrinks the dimensions of least weight first while the
// product exceeds `max`, grows those of most weight first (up to `min` for
// weight 0, else up to 2 x `max`) by whole multiples and never beyond the
// region, and widens an extent that spans the region to the whole array
// extent. Only the dimensions listed in `weight_order` (each < ndim) are
// touched. All units are the caller's (items, or blocks).
void scale_block_shape(std::span<uint64_t> block, std::span<const uint64_t> region_extents,
                       std::span<const uint64_t> array_extents, uint64_t min, uint64_t max,
                       std::span<const uint16_t> weights, std::span<const uint8_t> weight_order);

// The read shape, in items, for a region of an array with these params.
Dims block_shape_from_dims(const SharedParams& shared, const LayoutHint& hint,
                           std::span<const uint64_t> region_extents,
                           std::span<const uint64_t> array_extents, uint16_t itemsize);

}  // namespace voq
