// Operand broadcasting: the two or three operands of an elementwise
// operation brought to one common shape before dispatch, every stretch a lazy
// view (nothing is read or copied).
#pragma once

#include "util/py.h"

#include <array>
#include <span>
#include <vector>

#include "array.h"
#include "error.h"
#include "ops/common/operand.h"

namespace voq::py {

// The operands (consumed, in order) at their common shape, in the same
// order. An operand already of that shape comes back untouched (an `Array`
// stays the same object); a scalar takes the shape; any other array becomes
// a handle over an `InsertDim` and/or `Broadcast` view. Shapes that do not
// combine raise RuntimeError "operands could not be broadcast together";
// every operand is released on failure. Fewer than two operands come back
// as they are.
PyResult<std::vector<Operand>> broadcast_operands(std::vector<Operand> operands);

// One operand at `target` (at most NDIM_MAX extents), or the error of the
// view constructors.
Result<Operand> broadcast_operand_to_shape(Operand operand, std::span<const uint64_t> target);

// The forms of the binary operations and of `where`.
PyResult<std::array<Operand, 2>> broadcast_binary_operands(Operand a, Operand b);
PyResult<std::array<Operand, 3>> broadcast_ternary_operands(Operand a, Operand b, Operand c);

// Broadcasts and turns every operand into an array handle (a scalar into a
// `Scalar` storage of the common shape).
PyResult<std::vector<ArrayRef>> broadcast_operands_to_arrays(std::vector<Operand> operands);

}  // namespace voq::py
