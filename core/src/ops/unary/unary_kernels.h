// Row kernels of the one-operand operations: the transcendental functions,
// rounding, sign, absolute value, negation, real and imaginary parts, the
// float classifications, bitwise and logical NOT, byte and bit reversal, the
// bit counts, clamp and log with a base.
#pragma once

#include <cstdint>
#include <optional>

#include "ops/elementwise/kernel.h"
#include "ops/unary/unary_ops.h"
#include "scalar_type.h"

namespace voq {

enum class UnaryOp : uint8_t {
  Ln,
  Exp,
  Sin,
  Cos,
  Tan,
  Asin,
  Acos,
  Atan,
  Floor,
  Ceil,
  Round,
  IsNan,
  IsFinite,
  IsInfinite,
  Neg,
  Abs,
  Sign,
  Real,
  Imag,
  Not,
  CountOnes,
  CountZeros,
  LeadingZeros,
  TrailingZeros,
  SwapBytes,
  ReverseBits,
  Square,
  Sqrt,
};

// The kernels of `op` on an input of `kind`, or nullptr where the operation
// has none for that kind. Signed and unsigned integers of one width share the
// kernels of the bit operations and of `Square`; `Sqrt` exists for f16, f32
// and f64, `Square` for every kind but bool. `isa` picks the compilation of
// the `Square` and `Sqrt` loops and of the contiguous f32 and f64 rounding.
const KernelSet* unary_kernel_set(UnaryOp op, ScalarKind kind,
                                  KernelIsa isa = preferred_kernel_isa());

// The output kind of `op` on `kind` (bool for the classifications, u32 for
// the bit counts, the part's kind for real, imag and complex abs).
ScalarKind unary_out_kind(UnaryOp op, ScalarKind kind);

// The clamp kernels of one kind of bounds over the 12 real kinds; nullptr
// for complex. The bounds are found through the context's first parameter.
const KernelSet* clamp_kernel_set(unary::ClampKind bounds, ScalarKind kind);

// factor * ln(x) for f16, f32 and f64 (the factor, one element of the kind,
// through the context's first parameter); nullptr for other kinds.
const KernelSet* log_base_kernel_set(ScalarKind kind);

// The families split over translation units (see unary_kernels.cc).
namespace unary_detail {
const KernelSet* math_kernel_set(UnaryOp op, ScalarKind kind, KernelIsa isa);
const KernelSet* sign_kernel_set(UnaryOp op, ScalarKind kind, KernelIsa isa);
const KernelSet* bit_kernel_set(UnaryOp op, ScalarKind kind);
}  // namespace unary_detail

}  // namespace voq
