#include "ops/unary/unary_kernels.h"

#include <type_traits>

#include "ops/binary/arith_kernels.h"
#include "ops/unary/unary_ops.h"

namespace voq {
namespace {

template <class T, class Op>
const KernelSet* same_type_set_for(KernelIsa isa) {
  return unary_kernels_for<T, T, Op>(isa);
}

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
  switch (op) {
    case UnaryOp::Square:
      return square_set(kind, isa);
    case UnaryOp::Sqrt:
      return sqrt_set(kind, isa);
  }
  return nullptr;
}

}  // namespace voq
