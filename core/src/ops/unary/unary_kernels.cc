#include "ops/unary/unary_kernels.h"

#include <type_traits>

#include "ops/binary/arith_kernels.h"
#include "ops/unary/unary_ops.h"

namespace voq {
namespace {

template <class T, class Op>
inline constexpr KernelSet same_type_set = unary_kernel_set<T, T, Op>();

const KernelSet* square_set(ScalarKind kind) {
  // Wrapping products give the same bits for both signednesses.
  return visit_scalar_kind(signed_twin(kind), [](auto tag) -> const KernelSet* {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, bool>) {
      return nullptr;
    } else {
      return &same_type_set<T, unary::SquareOp>;
    }
  });
}

const KernelSet* sqrt_set(ScalarKind kind) {
  switch (kind) {
    case ScalarKind::F16:
      return &same_type_set<f16, unary::SqrtOp>;
    case ScalarKind::F32:
      return &same_type_set<float, unary::SqrtOp>;
    case ScalarKind::F64:
      return &same_type_set<double, unary::SqrtOp>;
    default:
      return nullptr;
  }
}

}  // namespace

const KernelSet* unary_kernel_set(UnaryOp op, ScalarKind kind) {
  switch (op) {
    case UnaryOp::Square:
      return square_set(kind);
    case UnaryOp::Sqrt:
      return sqrt_set(kind);
  }
  return nullptr;
}

}  // namespace voq
