#include "ops/unary/unary_kernels.h"

namespace voq {

const KernelSet* unary_kernel_set(UnaryOp op, ScalarKind kind) {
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
      return unary_detail::math_kernel_set(op, kind);
    case UnaryOp::Neg:
    case UnaryOp::Abs:
    case UnaryOp::Sign:
    case UnaryOp::Real:
    case UnaryOp::Imag:
      return unary_detail::sign_kernel_set(op, kind);
    case UnaryOp::Not:
    case UnaryOp::CountOnes:
    case UnaryOp::CountZeros:
    case UnaryOp::LeadingZeros:
    case UnaryOp::TrailingZeros:
    case UnaryOp::SwapBytes:
    case UnaryOp::ReverseBits:
      return unary_detail::bit_kernel_set(op, kind);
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
      if (kind == ScalarKind::ComplexF32) return ScalarKind::F32;
      if (kind == ScalarKind::ComplexF64) return ScalarKind::F64;
      return kind;
    default:
      return kind;
  }
}

}  // namespace voq
