// The float-only families: libm functions, rounding, classifications and log
// with a base, for f16, f32 and f64.
#include <cstring>
#include <type_traits>

#include "ops/unary/unary_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define VOQ_ROUND_AVX2 1
#endif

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

#ifdef VOQ_ROUND_AVX2
// The rounding rule with the processor's rounding instruction, 256 bits at a
// time, for the processors with AVX2 (which have AVX's rounding). Ceiling and
// floor are the instruction itself: it keeps x's sign on a zero result,
// passes integral magnitudes and infinities, and makes a NaN quiet keeping
// sign and payload, as `RoundOp` does. Ties away from zero have no rounding
// mode: the magnitude is truncated, one is added where the dropped fraction
// (exact) is at least one half, and x's sign is put back; a NaN stays the
// truncation's quiet NaN (the fraction compare is false, adding +0 keeps it).
template <class T>
struct RoundAvx;
template <>
struct RoundAvx<float> {
  using V = __m256;
  [[gnu::target("avx2")]] static V load(const std::byte* p) {
    return _mm256_loadu_ps(reinterpret_cast<const float*>(p));
  }
  [[gnu::target("avx2")]] static void store(std::byte* p, V v) {
    _mm256_storeu_ps(reinterpret_cast<float*>(p), v);
  }
  template <int kMode>
  [[gnu::target("avx2")]] static V round(V x) {
    return _mm256_round_ps(x, kMode | _MM_FROUND_NO_EXC);
  }
  [[gnu::target("avx2")]] static V splat(float v) { return _mm256_set1_ps(v); }
  [[gnu::target("avx2")]] static V add(V a, V b) { return _mm256_add_ps(a, b); }
  [[gnu::target("avx2")]] static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  [[gnu::target("avx2")]] static V ge(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
  [[gnu::target("avx2")]] static V bit_and(V a, V b) { return _mm256_and_ps(a, b); }
  [[gnu::target("avx2")]] static V and_not(V a, V b) { return _mm256_andnot_ps(a, b); }
  [[gnu::target("avx2")]] static V bit_or(V a, V b) { return _mm256_or_ps(a, b); }
};
template <>
struct RoundAvx<double> {
  using V = __m256d;
  [[gnu::target("avx2")]] static V load(const std::byte* p) {
    return _mm256_loadu_pd(reinterpret_cast<const double*>(p));
  }
  [[gnu::target("avx2")]] static void store(std::byte* p, V v) {
    _mm256_storeu_pd(reinterpret_cast<double*>(p), v);
  }
  template <int kMode>
  [[gnu::target("avx2")]] static V round(V x) {
    return _mm256_round_pd(x, kMode | _MM_FROUND_NO_EXC);
  }
  [[gnu::target("avx2")]] static V splat(double v) { return _mm256_set1_pd(v); }
  [[gnu::target("avx2")]] static V add(V a, V b) { return _mm256_add_pd(a, b); }
  [[gnu::target("avx2")]] static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
  [[gnu::target("avx2")]] static V ge(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
  [[gnu::target("avx2")]] static V bit_and(V a, V b) { return _mm256_and_pd(a, b); }
  [[gnu::target("avx2")]] static V and_not(V a, V b) { return _mm256_andnot_pd(a, b); }
  [[gnu::target("avx2")]] static V bit_or(V a, V b) { return _mm256_or_pd(a, b); }
};

template <class T, RoundMode Mode>
[[gnu::target("avx2")]] inline typename RoundAvx<T>::V round_avx(typename RoundAvx<T>::V x) {
  using A = RoundAvx<T>;
  if constexpr (Mode == RoundMode::Ceil) {
    return A::template round<_MM_FROUND_TO_POS_INF>(x);
  } else if constexpr (Mode == RoundMode::Floor) {
    return A::template round<_MM_FROUND_TO_NEG_INF>(x);
  } else {
    const typename A::V sign = A::splat(T(-0.0));
    const typename A::V a = A::and_not(sign, x);
    const typename A::V trunc = A::template round<_MM_FROUND_TO_ZERO>(a);
    const typename A::V up = A::ge(A::sub(a, trunc), A::splat(T(0.5)));
    const typename A::V rounded = A::add(trunc, A::bit_and(up, A::splat(T(1))));
    return A::bit_or(rounded, A::bit_and(x, sign));
  }
}

// The contiguous rounding kernel on AVX2: two 32-byte vectors a step, then
// the scalar rule (compiled in this function, so no 256-to-128-bit switch).
template <class T, RoundMode Mode>
[[gnu::target("avx2")]] void round_row_cc_avx2(const KernelContext* ctx, std::byte* out,
                                               uint64_t /*out_span*/, int64_t out_stride,
                                               uint64_t count) {
  using A = RoundAvx<T>;
  constexpr uint64_t lanes = 32 / sizeof(T);
  const std::byte* in = ctx->inputs[0].ptr;
  uint64_t i = 0;
  for (; i + 2 * lanes <= count; i += 2 * lanes) {
    const typename A::V x0 = A::load(in + i * sizeof(T));
    const typename A::V x1 = A::load(in + (i + lanes) * sizeof(T));
    A::store(out + i * sizeof(T), round_avx<T, Mode>(x0));
    A::store(out + (i + lanes) * sizeof(T), round_avx<T, Mode>(x1));
  }
  KernelContext rest = *ctx;
  rest.inputs[0].ptr = in + i * sizeof(T);
  kernel_detail::unary_row_body<T, T, RoundOp<Mode>, true, true>(&rest, out + i * sizeof(T),
                                                                 out_stride, count - i);
}
#endif

template <class T, RoundMode Mode, KernelIsa Isa>
constexpr KernelSet round_kernels() {
  KernelSet set = unary_kernel_set<T, T, RoundOp<Mode>>();
  if constexpr (!std::is_same_v<T, f16>) {
    set.cc = &round_row_cc<T, Mode>;
#ifdef VOQ_ROUND_AVX2
    if constexpr (Isa == KernelIsa::Avx2) set.cc = &round_row_cc_avx2<T, Mode>;
#endif
  }
  return set;
}
template <class T, RoundMode Mode, KernelIsa Isa>
inline constexpr KernelSet round_set = round_kernels<T, Mode, Isa>();

template <class T, RoundMode Mode>
const KernelSet* round_set_for(KernelIsa isa) {
  if (isa == KernelIsa::Avx2) return &round_set<T, Mode, KernelIsa::Avx2>;
  return &round_set<T, Mode, KernelIsa::Baseline>;
}

template <class T>
const KernelSet* float_set(UnaryOp op, KernelIsa isa) {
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
      return round_set_for<T, RoundMode::Floor>(isa);
    case UnaryOp::Ceil:
      return round_set_for<T, RoundMode::Ceil>(isa);
    case UnaryOp::Round:
      return round_set_for<T, RoundMode::HalfAway>(isa);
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

const KernelSet* math_kernel_set(UnaryOp op, ScalarKind kind, KernelIsa isa) {
  switch (kind) {
    case ScalarKind::F16:
      return float_set<f16>(op, isa);
    case ScalarKind::F32:
      return float_set<float>(op, isa);
    case ScalarKind::F64:
      return float_set<double>(op, isa);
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
