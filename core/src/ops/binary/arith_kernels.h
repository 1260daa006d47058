// Row kernels of the binary arithmetic operations: add, subtract, multiply,
// divide (true division for floats and complex, truncating checked division
// for integers) and power.
#pragma once

#include <cstdint>

#include "ops/elementwise/kernel.h"
#include "scalar_type.h"

namespace voq {

enum class ArithOp : uint8_t { Add, Subtract, Multiply, Divide };

// The kernels of `op` on two operands of `kind` (result of the same kind), or
// nullptr where the operation has none (bool; nothing else is refused here).
// Unsigned integers share the signed kernels where the bits agree. `isa`
// picks the compilation of the loops (checked integer division has one).
const KernelSet* arith_kernel_set(ArithOp op, ScalarKind kind,
                                  KernelIsa isa = preferred_kernel_isa());

// The signed kind of an unsigned integer kind's width, any other kind itself:
// wrapping add, subtract, multiply and power give the same bits for both, so
// they share the signed kernels.
ScalarKind signed_twin(ScalarKind kind);

// The power kernels of a (base, exponent) pair: integer bases with the
// unsigned exponent of their width (u32 for 64-bit bases), float bases with
// an exponent of their own type or i32; nullptr for any other pair.
const KernelSet* power_kernel_set(ScalarKind base, ScalarKind exponent);

}  // namespace voq
