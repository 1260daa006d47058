// Re-inserting the dimensions a reduction removed, as extents of 1, so that
// a reduction with keepdim keeps the input's dimension count. Lazy: the
// reduced array is wrapped in an `InsertDim` view.
#pragma once

#include <cstdint>
#include <span>

#include "array.h"
#include "error.h"

namespace voq {

// `reduced` (an array reduced over input dimension d) with a dimension of
// extent 1 back at index d. Errors are those of the `InsertDim` constructor
// (the reduced array already has NDIM_MAX dimensions, or d exceeds its
// dimension count); the reduced array is released then.
Result<ArrayRef> keepdim_reinsert_dim(ArrayRef reduced, uint64_t d);

// The same for any set of reduced input dimensions (any order, a repeated
// one counting once; no dims gives a view of the reduced array's own shape):
// each returns to the index it had in the input. More than NDIM_MAX dims is
// TooManyDimensions.
Result<ArrayRef> keepdim_reinsert_dims(ArrayRef reduced, std::span<const uint64_t> dims);

}  // namespace voq
