// Row kernels of the one-input math operations.
#pragma once

#include <cstdint>

#include "ops/elementwise/kernel.h"
#include "scalar_type.h"

namespace voq {

enum class UnaryOp : uint8_t { Square, Sqrt };

// The kernels of `op` over `kind` (the output has the same kind), or nullptr
// where the operation has none: `Square` exists for every kind but bool (the
// unsigned kinds share the signed kernels), `Sqrt` for f16, f32 and f64.
// `isa` picks the compilation of the loops.
const KernelSet* unary_kernel_set(UnaryOp op, ScalarKind kind,
                                  KernelIsa isa = preferred_kernel_isa());

}  // namespace voq
