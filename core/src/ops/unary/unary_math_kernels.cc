// The float-only families: libm functions, rounding, classifications and log
// with a base, for f16, f32 and f64.
#include <type_traits>

#include "ops/unary/unary_kernels.h"

namespace voq {
namespace {

using namespace unary;

template <class T, class Op>
inline constexpr KernelSet same_type = unary_kernel_set<T, T, Op>();
template <class T, class Op>
inline constexpr KernelSet to_bool = unary_kernel_set<T, uint8_t, Op>();

template <class T>
const KernelSet* float_set(UnaryOp op) {
  switch (op) {
    case UnaryOp::Ln:
      return &same_type<T, LnOp>;
    case UnaryOp::Exp:
      return &same_type<T, ExpOp>;
    case UnaryOp::Sin:
      return &same_type<T, SinOp>;
    case UnaryOp::Cos:
      return &same_type<T, CosOp>;
    case UnaryOp::Tan:
      return &same_type<T, TanOp>;
    case UnaryOp::Asin:
      return &same_type<T, AsinOp>;
    case UnaryOp::Acos:
      return &same_type<T, AcosOp>;
    case UnaryOp::Atan:
      return &same_type<T, AtanOp>;
    case UnaryOp::Floor:
      return &same_type<T, FloorOp>;
    case UnaryOp::Ceil:
      return &same_type<T, CeilOp>;
    case UnaryOp::Round:
      return &same_type<T, RoundHalfAwayOp>;
    case UnaryOp::IsNan:
      return &to_bool<T, IsNanOp>;
    case UnaryOp::IsFinite:
      return &to_bool<T, IsFiniteOp>;
    case UnaryOp::IsInfinite:
      return &to_bool<T, IsInfiniteOp>;
    default:
      return nullptr;
  }
}

}  // namespace

namespace unary_detail {

const KernelSet* math_kernel_set(UnaryOp op, ScalarKind kind) {
  switch (kind) {
    case ScalarKind::F16:
      return float_set<f16>(op);
    case ScalarKind::F32:
      return float_set<float>(op);
    case ScalarKind::F64:
      return float_set<double>(op);
    default:
      return nullptr;
  }
}

}  // namespace unary_detail

const KernelSet* log_base_kernel_set(ScalarKind kind) {
  switch (kind) {
    case ScalarKind::F16:
      return &same_type<f16, LogBaseOp<f16>>;
    case ScalarKind::F32:
      return &same_type<float, LogBaseOp<float>>;
    case ScalarKind::F64:
      return &same_type<double, LogBaseOp<double>>;
    default:
      return nullptr;
  }
}

}  // namespace voq
