// The float-only families: libm functions, rounding, classifications and log
// with a base, for f16, f32 and f64.
#include <cstring>
#include <type_traits>

#include "ops/unary/unary_kernels.h"

namespace voq {
namespace {

using namespace unary;

template <class T, class Op>
inline constexpr KernelSet same_type = unary_kernel_set<T, T, Op>();
template <class T, class Op>
inline constexpr KernelSet to_bool = unary_kernel_set<T, uint8_t, Op>();

// The contiguous rounding kernel: 16-byte vectors of lanes while a whole one
// remains, then the scalar rule; the strided variants are the generic rows.
template <class T, RoundMode Mode>
void round_row_cc(const KernelContext* ctx, std::byte* out, uint64_t out_span, int64_t out_stride,
                  uint64_t count) {
  using V = typename RoundLanes<T>::V;
  constexpr uint64_t lanes = sizeof(V) / sizeof(T);
  const std::byte* in = ctx->inputs[0].ptr;
  uint64_t i = 0;
  for (; i + lanes <= count; i += lanes) {
    V x;
    std::memcpy(&x, in + i * sizeof(T), sizeof(V));
    const V r = round_lanes<Mode, T>(x);
    std::memcpy(out + i * sizeof(T), &r, sizeof(V));
  }
  KernelContext rest = *ctx;
  rest.inputs[0].ptr = in + i * sizeof(T);
  unary_row<T, T, RoundOp<Mode>, true, true>(&rest, out + i * sizeof(T), out_span, out_stride,
                                             count - i);
}

template <class T, RoundMode Mode>
constexpr KernelSet round_kernels() {
  KernelSet set = unary_kernel_set<T, T, RoundOp<Mode>>();
  if constexpr (!std::is_same_v<T, f16>) set.cc = &round_row_cc<T, Mode>;
  return set;
}
template <class T, RoundMode Mode>
inline constexpr KernelSet round_set = round_kernels<T, Mode>();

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
      return &round_set<T, RoundMode::Floor>;
    case UnaryOp::Ceil:
      return &round_set<T, RoundMode::Ceil>;
    case UnaryOp::Round:
      return &round_set<T, RoundMode::HalfAway>;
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
