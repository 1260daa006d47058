// The float-only families: libm functions, rounding, classifications and log
// with a base, for f16, f32 and f64.
#include <cmath>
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

// The contiguous rounding loop: `Lanes::round` on whole vectors of
// `Lanes::V` while one remains, then the scalar rule. Inlined into the entry
// point of each instruction set (vectors pass by reference: no call in it
// moves a vector wider than the baseline's registers).
template <class T, RoundMode Mode, class Lanes>
[[gnu::always_inline]] inline void round_row_cc_body(const KernelContext* ctx, std::byte* out,
                                                     int64_t out_stride, uint64_t count) {
  using V = typename Lanes::V;
  constexpr uint64_t lanes = sizeof(V) / sizeof(T);
  const std::byte* in = ctx->inputs[0].ptr;
  uint64_t i = 0;
  for (; i + lanes <= count; i += lanes) {
    V x;
    V r;
    std::memcpy(&x, in + i * sizeof(T), sizeof(V));
    Lanes::template round<Mode>(x, r);
    std::memcpy(out + i * sizeof(T), &r, sizeof(V));
  }
  KernelContext rest = *ctx;
  rest.inputs[0].ptr = in + i * sizeof(T);
  kernel_detail::unary_row_body<T, T, RoundOp<Mode>, true, true>(&rest, out + i * sizeof(T),
                                                                 out_stride, count - i);
}

// The baseline: 16-byte vectors of the IEEE-addition rule.
template <class T>
struct BaselineRoundLanes {
  using V = typename RoundLanes<T>::V;
  template <RoundMode Mode>
  static void round(const V& x, V& r) {
    r = round_lanes<Mode, T>(x);
  }
};

template <class T, RoundMode Mode>
void round_row_cc(const KernelContext* ctx, std::byte* out, uint64_t /*out_span*/,
                  int64_t out_stride, uint64_t count) {
  round_row_cc_body<T, Mode, BaselineRoundLanes<T>>(ctx, out, out_stride, count);
}

#ifdef VOQ_ROUND_AVX2
// The rounding rule with the processor's rounding instruction, 256 bits at a
// time, for the processors with AVX2 (which have AVX's rounding). Ceiling and
// floor are the instruction itself: it keeps x's sign on a zero result,
// passes integral magnitudes and infinities, and makes a NaN quiet keeping
// sign and payload, as `RoundOp` does. Ties away from zero have no rounding
// mode: x plus the float just below one half, with x's sign, is truncated.
// The sum rounds up to the next integer exactly when x's fraction is at
// least one half (it stays in x's binade below that integer, where the grid
// is x's, and the float just below the half keeps it off the integer);
// from where every float is integral the sum rounds back to x; a NaN stays
// the sum's quiet NaN.
template <class T>
struct Avx2RoundLanes {
  using V [[gnu::vector_size(32)]] = T;
  using M [[gnu::vector_size(32)]] = std::make_signed_t<float_bits_t<T>>;

  template <int kMode>
  [[gnu::target("avx2")]] static V instruction(V x) {
    if constexpr (std::is_same_v<T, float>) {
      return (V)_mm256_round_ps((__m256)x, kMode | _MM_FROUND_NO_EXC);
    } else {
      return (V)_mm256_round_pd((__m256d)x, kMode | _MM_FROUND_NO_EXC);
    }
  }

  template <RoundMode Mode>
  [[gnu::target("avx2")]] static void round(const V& x, V& r) {
    if constexpr (Mode == RoundMode::Ceil) {
      r = instruction<_MM_FROUND_TO_POS_INF>(x);
    } else if constexpr (Mode == RoundMode::Floor) {
      r = instruction<_MM_FROUND_TO_NEG_INF>(x);
    } else {
      using S = std::make_signed_t<float_bits_t<T>>;
      const M sign = (M)x & static_cast<S>(FloatLayout<T>::SIGN);
      const M below_half = (M)(V{} + std::nextafter(T(0.5), T(0)));
      r = instruction<_MM_FROUND_TO_ZERO>(x + (V)(below_half | sign));
    }
  }
};

// Flattened: the loop and the rounding inline into this AVX2 function.
template <class T, RoundMode Mode>
[[gnu::target("avx2"), gnu::flatten]] void round_row_cc_avx2(const KernelContext* ctx,
                                                             std::byte* out, uint64_t /*out_span*/,
                                                             int64_t out_stride, uint64_t count) {
  round_row_cc_body<T, Mode, Avx2RoundLanes<T>>(ctx, out, out_stride, count);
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
