// Row kernels of the bit operations: bitwise and, or and exclusive or of the
// integers, the logical forms of the three on bool, and the shifts and
// rotations of the integers.
#pragma once

#include <cstdint>

#include "ops/binary/avx2_rows.h"
#include "ops/elementwise/kernel.h"
#include "scalar_type.h"

namespace voq {

enum class BitwiseOp : uint8_t { And, Or, Xor };

// The kernels of `op` on two operands of `kind` (result of the same kind):
// the eight integers (the unsigned ones share the signed kernels) and bool,
// where the three are logical and, or and exclusive or, reading any nonzero
// byte as true and writing 0 or 1. nullptr for floats and complex.
const KernelSet* bitwise_kernel_set(BitwiseOp op, ScalarKind kind,
                                    KernelPath path = KernelPath::Best);

enum class ShiftOp : uint8_t { ShiftLeft, ShiftRight, RotateLeft, RotateRight };

// The kernels of `op` on a value of the integer `kind` (result of the same
// kind) and its amount: of the same kind for the shifts, u32 for the
// rotations. The amount counts modulo the value's width. nullptr for the
// other kinds.
const KernelSet* shift_kernel_set(ShiftOp op, ScalarKind kind,
                                  KernelPath path = KernelPath::Best);

// The dtype the amount of `op` is read in for a value of `kind`.
constexpr ScalarKind shift_amount_kind(ShiftOp op, ScalarKind kind) {
  return op == ShiftOp::RotateLeft || op == ShiftOp::RotateRight ? ScalarKind::U32 : kind;
}

}  // namespace voq
