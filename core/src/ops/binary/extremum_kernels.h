// Row kernels of maximum and minimum.
#pragma once

#include <cstdint>

#include "ops/binary/avx2_rows.h"
#include "ops/elementwise/kernel.h"
#include "scalar_type.h"

namespace voq {

enum class ExtremumOp : uint8_t { Maximum, Minimum };

// The kernels of `op` on two operands of `kind` (result of the same kind):
// the integers, f16, f32, f64, and bool, where maximum is logical or and
// minimum logical and (the bool kernels of bitwise_kernel_set). nullptr for
// complex.
//
// For f32 and f64 the zero chosen between +0 and -0 depends on the element's
// position in the call: the elements of whole groups (four; a 128-byte block
// per operand when everything is contiguous) take the IEEE order, where -0
// is below +0, and the elements after the last whole group take the right
// operand on a tie. Every other result is the same in every position.
const KernelSet* extremum_kernel_set(ExtremumOp op, ScalarKind kind,
                                     KernelPath path = KernelPath::Best);

}  // namespace voq
