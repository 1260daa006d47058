/*
 * Routes an operation and an element kind to the table of kernels that runs them. Three families
 * are forwarded to functions in unary_detail, while Square and Sqrt are resolved here for the
 * given instruction set; nullptr means that the pair has no kernels. The output kind is a separate
 * question and does not check support: Sqrt on I32 is reported as I32 although its lookup gives
 * nullptr.
 */
#include "ops/unary/unary_kernels.h"

#include <type_traits>

#include "ops/binary/arith_kernels.h"
#include "ops/unary/unary_ops.h"

// Square and square root live here: this file is compiled without errno for
// the square root, so it becomes the processor instruction (see CMake).
namespace voq {
namespace {

template <class T, class Op>
const KernelSet* same_type_set_for(KernelIsa isa) {
  return unary_kernels_for<T, T, Op>(isa);
}

// I16 and U16 end at one table: 0xFFFF squared keeps the low half 0x0001 whether it is read as -1
// or as 65535.
const KernelSet* square_set(ScalarKind kind, KernelIsa isa) {
  // Wrapping products give the same bits for both signednesses.
  return visit_scalar_kind(signed_twin(kind), [isa](auto tag) -> const KernelSet* {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, bool>) {
      return nullptr;
    } else {
      return same_type_set_for<T, unary::SquareOp>(isa);
    }
  });
}

// Naming the three types keeps SqrtOp from being instantiated for integer or complex elements.
const KernelSet* sqrt_set(ScalarKind kind, KernelIsa isa) {
  switch (kind) {
    case ScalarKind::F16:
      return same_type_set_for<f16, unary::SqrtOp>(isa);
    case ScalarKind::F32:
      return same_type_set_for<float, unary::SqrtOp>(isa);
    case ScalarKind::F64:
      return same_type_set_for<double, unary::SqrtOp>(isa);
    default:
      return nullptr;
  }
}

}  // namespace

const KernelSet* unary_kernel_set(UnaryOp op, ScalarKind kind, KernelIsa isa) {
  // Without a default label a compiler can warn here when an enumerator is added; the return at
  // the end answers values outside the enumeration.
  switch (op) {
    case UnaryOp::Ln:
    case UnaryOp::Exp:
    case UnaryOp::Sin:
    case UnaryOp::Cos:
    case UnaryOp::Tan:
    case UnaryOp::Asin:
    case UnaryOp::Acos:
    case UnaryOp::Atan:
    case UnaryOp::Floor:
    case UnaryOp::Ceil:
    case UnaryOp::Round:
    case UnaryOp::IsNan:
    case UnaryOp::IsFinite:
    case UnaryOp::IsInfinite:
      return unary_detail::math_kernel_set(op, kind, isa);
    case UnaryOp::Neg:
    case UnaryOp::Abs:
    case UnaryOp::Sign:
    case UnaryOp::Real:
    case UnaryOp::Imag:
      return unary_detail::sign_kernel_set(op, kind, isa);
    case UnaryOp::Not:
    case UnaryOp::CountOnes:
    case UnaryOp::CountZeros:
    case UnaryOp::LeadingZeros:
    case UnaryOp::TrailingZeros:
    case UnaryOp::SwapBytes:
    case UnaryOp::ReverseBits:
      // The choice of bit kernels does not depend on isa, so it is not passed on.
      return unary_detail::bit_kernel_set(op, kind);
    case UnaryOp::Square:
      return square_set(kind, isa);
    case UnaryOp::Sqrt:
      return sqrt_set(kind, isa);
  }
  return nullptr;
}

ScalarKind unary_out_kind(UnaryOp op, ScalarKind kind) {
  switch (op) {
    case UnaryOp::IsNan:
    case UnaryOp::IsFinite:
    case UnaryOp::IsInfinite:
      return ScalarKind::Bool;
    case UnaryOp::CountOnes:
    case UnaryOp::CountZeros:
    case UnaryOp::LeadingZeros:
    case UnaryOp::TrailingZeros:
      return ScalarKind::U32;
    case UnaryOp::Real:
    case UnaryOp::Imag:
    case UnaryOp::Abs:
      // The magnitude of a complex number is real, like either of its parts.
      if (kind == ScalarKind::ComplexF32) return ScalarKind::F32;
      if (kind == ScalarKind::ComplexF64) return ScalarKind::F64;
      return kind;
    default:
      return kind;
  }
}

}  // namespace voq
