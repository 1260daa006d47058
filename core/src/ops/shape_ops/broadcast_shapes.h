// Bringing the operands of an elementwise operation to one common shape:
// the shape rule, and the lazy views that stretch one array to that shape.
#pragma once

#include <cstdint>
#include <span>

#include "array.h"
#include "dimension.h"
#include "error.h"

namespace voq {

// Folds `shape` into the running common shape. Both are aligned at their
// last dimension; the result has the larger dimension count. Where both have
// a dimension, equal extents stay, an extent of 1 takes the other's (0
// included), and any other pair is the InvalidShapeOperation error
// "operands could not be broadcast together"; `running` is unchanged then.
Status broadcast_shape_into(Dims& running, std::span<const uint64_t> shape);

// The common shape of operand shapes folded in list order (the first shape
// as it is for a list of one; no dimensions for none).
Result<Dims> broadcast_shapes(std::span<const std::span<const uint64_t>> shapes);

// `array` with the shape `target`: the handle itself when the shapes are
// equal; for a target with more dimensions an `InsertDim` view adding the
// missing leading ones, stretched by a `Broadcast` that holds it when extents
// still differ; otherwise a `Broadcast` view. The errors are those of the
// `Broadcast` constructor (a target of fewer dimensions, an overflowing byte
// size, an extent that cannot stretch); the array is released then.
Result<ArrayRef> broadcast_array_to_shape(ArrayRef array, std::span<const uint64_t> target);

}  // namespace voq
