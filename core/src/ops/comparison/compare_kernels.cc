#include "ops/comparison/compare_kernels.h"

#include <cstring>
#include <type_traits>

#include "ops/comparison/compare_ops.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace voq {
namespace {

using compare::kernel_element_t;

#if defined(__x86_64__)
#define VOQ_COMPARE_AVX2 1
// A contiguous-input variant compiled for AVX2: the generic row inlined
// (flatten) into a function that may use 256-bit registers.
template <class A, class B, class Op, bool OutContiguous>
__attribute__((target("avx2"), flatten)) void avx2_row(const KernelContext* ctx, std::byte* out,
                                                       uint64_t out_span, int64_t out_stride,
                                                       uint64_t count) {
  binary_row<A, B, bool, Op, true, OutContiguous>(ctx, out, out_span, out_stride, count);
}

// The IEEE predicate of each compare on f32/f64 (ordered, quiet; not-equal is
// the negation of ordered equality, so true for a NaN), or 0 for none.
template <class Op>
constexpr int float_predicate() {
  if constexpr (std::is_same_v<Op, compare::LessOp>) return _CMP_LT_OQ;
  if constexpr (std::is_same_v<Op, compare::LessEqualOp>) return _CMP_LE_OQ;
  if constexpr (std::is_same_v<Op, compare::EqualOp>) return _CMP_EQ_OQ;
  if constexpr (std::is_same_v<Op, compare::NotEqualOp>) return _CMP_NEQ_UQ;
  return 0;
}

template <class T, class Op>
constexpr bool has_float_compare_row =
    (std::is_same_v<T, float> || std::is_same_v<T, double>) && float_predicate<Op>() != 0;

// The 32-bit lanes of one compare of eight f32, or of two compares of four
// f64 blended (each 64-bit mask is all ones or all zeros, so either half of
// it is the mask): elements 0, 4, 1, 5, 2, 6, 3, 7 for f64.
template <class T, int Predicate>
__attribute__((target("avx2"))) inline __m256i eight_masks(const std::byte* a, const std::byte* b) {
  if constexpr (std::is_same_v<T, float>) {
    return _mm256_castps_si256(
        _mm256_cmp_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(a)),
                      _mm256_loadu_ps(reinterpret_cast<const float*>(b)), Predicate));
  } else {
    const auto* x = reinterpret_cast<const double*>(a);
    const auto* y = reinterpret_cast<const double*>(b);
    const __m256i low = _mm256_castpd_si256(
        _mm256_cmp_pd(_mm256_loadu_pd(x), _mm256_loadu_pd(y), Predicate));
    const __m256i high = _mm256_castpd_si256(
        _mm256_cmp_pd(_mm256_loadu_pd(x + 4), _mm256_loadu_pd(y + 4), Predicate));
    return _mm256_blend_epi32(low, high, 0xAA);
  }
}

// Contiguous f32/f64 compares into contiguous bytes, 32 elements a step: the
// compare masks are narrowed by saturating packs (all ones stays all ones),
// put back in element order and cut to 0 or 1. The compares are the IEEE
// ones the element rule makes, so the bytes are the baseline's; the last
// elements take the generic row.
template <class T, class Op>
__attribute__((target("avx2"))) void avx2_float_compare_row(const KernelContext* ctx,
                                                            std::byte* out, uint64_t /*out_span*/,
                                                            int64_t out_stride, uint64_t count) {
  constexpr int PREDICATE = float_predicate<Op>();
  const std::byte* a = ctx->inputs[0].ptr;
  const std::byte* b = ctx->inputs[1].ptr;
  // After the packs, 4-byte group g holds the masks of lanes 4 * (g / 4)
  // onward of the (g % 4)-th eight: this puts the eights back in order.
  const __m256i groups = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // Within each 8 bytes of f64 masks: elements 0, 4, 1, 5, 2, 6, 3, 7.
  const __m256i pairs = _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15, 0,
                                         2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
  const __m256i one = _mm256_set1_epi8(1);
  uint64_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const std::byte* x = a + sizeof(T) * i;
    const std::byte* y = b + sizeof(T) * i;
    constexpr size_t STEP = 8 * sizeof(T);
    const __m256i m0 = eight_masks<T, PREDICATE>(x, y);
    const __m256i m1 = eight_masks<T, PREDICATE>(x + STEP, y + STEP);
    const __m256i m2 = eight_masks<T, PREDICATE>(x + 2 * STEP, y + 2 * STEP);
    const __m256i m3 = eight_masks<T, PREDICATE>(x + 3 * STEP, y + 3 * STEP);
    __m256i bytes =
        _mm256_packs_epi16(_mm256_packs_epi32(m0, m1), _mm256_packs_epi32(m2, m3));
    bytes = _mm256_permutevar8x32_epi32(bytes, groups);
    if constexpr (std::is_same_v<T, double>) bytes = _mm256_shuffle_epi8(bytes, pairs);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_and_si256(bytes, one));
  }
  KernelContext rest = *ctx;
  rest.inputs[0].ptr = a + sizeof(T) * i;
  rest.inputs[1].ptr = b + sizeof(T) * i;
  kernel_detail::binary_row_body<T, T, bool, Op, true, true>(&rest, out + i, out_stride,
                                                             count - i);
}

// The contiguous row of the AVX2 set.
template <class A, class B, class Op>
constexpr ElementwiseKernel avx2_contiguous_row() {
  if constexpr (std::is_same_v<A, B> && has_float_compare_row<A, Op>) {
    return &avx2_float_compare_row<A, Op>;
  } else {
    return &avx2_row<A, B, Op, true>;
  }
}
#endif

// The kernels of `Op` on a left operand of A and a right one of B.
template <class A, class B, class Op>
struct CompareSets {
  static constexpr KernelSet baseline = binary_kernel_set<A, B, bool, Op>();
#ifdef VOQ_COMPARE_AVX2
  static constexpr KernelSet avx2 = {baseline.ss, baseline.sc, avx2_contiguous_row<A, B, Op>(),
                                     &avx2_row<A, B, Op, false>};
#else
  static constexpr KernelSet avx2 = baseline;
#endif
};

template <class A, class B, class Op>
const KernelSet* compare_set(KernelIsa isa) {
  using Sets = CompareSets<A, B, Op>;
  return isa == KernelIsa::Avx2 ? &Sets::avx2 : &Sets::baseline;
}

#ifdef VOQ_COMPARE_AVX2
// f16 closeness with the processor's half-precision conversions (F16C, on
// every AVX2 processor in practice, checked at run time all the same).
// Widening is exact and narrowing rounds to nearest even as `f16_close`
// does, so each step rounded to f16 and widened again is the value the
// scalar rule holds as a pattern, and compares of widened values order, tie
// and reject NaNs as the rule's pattern compares do. Which NaN a step yields
// never matters: any NaN fails every compare it reaches.
#define VOQ_F16C __attribute__((target("avx2,f16c")))

VOQ_F16C inline __m256 f16_rounded(__m256 x) {
  return _mm256_cvtph_ps(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT));
}

// 1 or 0 for the eight pairs of f16 at a and b.
VOQ_F16C inline __m128i f16_close_8(const std::byte* a, const std::byte* b, __m256 rtol,
                                    __m256 atol) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  const __m256 x = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
  const __m256 y = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
  const __m256 abs_x = _mm256_and_ps(x, magnitude);
  const __m256 abs_y = _mm256_and_ps(y, magnitude);
  const __m256 infinite =
      _mm256_or_ps(_mm256_cmp_ps(abs_x, inf, _CMP_EQ_OQ), _mm256_cmp_ps(abs_y, inf, _CMP_EQ_OQ));
  const __m256 d = _mm256_and_ps(f16_rounded(_mm256_sub_ps(x, y)), magnitude);
  const __m256 r = f16_rounded(_mm256_mul_ps(_mm256_max_ps(abs_x, abs_y), rtol));
  const __m256 within =
      _mm256_or_ps(_mm256_cmp_ps(d, atol, _CMP_LE_OQ), _mm256_cmp_ps(d, r, _CMP_LE_OQ));
  const __m256 close =
      _mm256_or_ps(_mm256_cmp_ps(x, y, _CMP_EQ_OQ), _mm256_andnot_ps(infinite, within));
  const __m128i lanes = _mm_packs_epi32(_mm256_castsi256_si128(_mm256_castps_si256(close)),
                                        _mm256_extracti128_si256(_mm256_castps_si256(close), 1));
  return _mm_and_si128(_mm_packs_epi16(lanes, lanes), _mm_set1_epi8(1));
}

template <bool OutContiguous>
VOQ_F16C void f16_isclose_row(const KernelContext* ctx, std::byte* out, uint64_t /*out_span*/,
                              int64_t out_stride, uint64_t count) {
  const auto& tol = *static_cast<const compare::ApproxEqTolerances<f16>*>(ctx->params);
  const __m256 rtol = _mm256_set1_ps(f16_to_float(tol.rtol.bits));
  const __m256 atol = _mm256_set1_ps(f16_to_float(tol.atol.bits));
  const std::byte* a = ctx->inputs[0].ptr;
  const std::byte* b = ctx->inputs[1].ptr;
  uint64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i bytes = f16_close_8(a + 2 * i, b + 2 * i, rtol, atol);
    if constexpr (OutContiguous) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), bytes);
    } else {
      uint8_t lanes[16];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), bytes);
      for (uint64_t k = 0; k < 8; ++k) {
        std::memcpy(out + static_cast<int64_t>(i + k) * out_stride, &lanes[k], 1);
      }
    }
  }
  KernelContext rest = *ctx;
  rest.inputs[0].ptr = a + 2 * i;
  rest.inputs[1].ptr = b + 2 * i;
  std::byte* rest_out = OutContiguous ? out + i : out + static_cast<int64_t>(i) * out_stride;
  kernel_detail::binary_row_body<f16, f16, bool, compare::IsCloseOp<f16>, true, OutContiguous>(
      &rest, rest_out, out_stride, count - i);
}
#undef VOQ_F16C
#endif

// The closeness kernels: f16 on AVX2 takes the F16C rows where the processor
// has them.
template <class T>
const KernelSet* isclose_set(KernelIsa isa) {
#ifdef VOQ_COMPARE_AVX2
  if constexpr (std::is_same_v<T, f16>) {
    using Sets = CompareSets<f16, f16, compare::IsCloseOp<f16>>;
    static constexpr KernelSet f16c = {Sets::baseline.ss, Sets::baseline.sc,
                                       &f16_isclose_row<true>, &f16_isclose_row<false>};
    if (isa == KernelIsa::Avx2 && cpu_has_f16c()) return &f16c;
  }
#endif
  return compare_set<T, T, compare::IsCloseOp<T>>(isa);
}

// Equality does not depend on signedness: the unsigned kinds use the
// kernels of the signed kind of their width.
ScalarKind equality_twin(ScalarKind kind) {
  const ScalarKindInfo& info = scalar_kind_info(kind);
  if (info.number_class != NumberClass::Unsigned) return kind;
  return *scalar_kind_for(NumberClass::Signed, info.width_code);
}

template <class Op>
const KernelSet* ordering_set(KernelIsa isa, ScalarKind kind) {
  return visit_scalar_kind(kind, [isa](auto tag) -> const KernelSet* {
    using T = kernel_element_t<typename decltype(tag)::type>;
    if constexpr (compare::is_complex_v<T>) {
      return nullptr;
    } else {
      return compare_set<T, T, Op>(isa);
    }
  });
}

template <class Op>
const KernelSet* equality_set(KernelIsa isa, ScalarKind kind) {
  return visit_scalar_kind(equality_twin(kind), [isa](auto tag) -> const KernelSet* {
    using T = kernel_element_t<typename decltype(tag)::type>;
    return compare_set<T, T, Op>(isa);
  });
}

template <class Op>
const KernelSet* same_kind_set(KernelIsa isa, ScalarKind kind) {
  if constexpr (std::is_same_v<Op, compare::EqualOp> || std::is_same_v<Op, compare::NotEqualOp>) {
    return equality_set<Op>(isa, kind);
  } else {
    return ordering_set<Op>(isa, kind);
  }
}

// i64 with u64 in either order, exactly; no other pair of two kinds.
template <class Op>
const KernelSet* signed_unsigned_set(KernelIsa isa, ScalarKind left, ScalarKind right) {
  using Exact = compare::SignedUnsignedOp<Op>;
  if (left == ScalarKind::I64 && right == ScalarKind::U64) {
    return compare_set<int64_t, uint64_t, Exact>(isa);
  }
  if (left == ScalarKind::U64 && right == ScalarKind::I64) {
    return compare_set<uint64_t, int64_t, Exact>(isa);
  }
  return nullptr;
}

KernelIsa best_isa() {
  static const KernelIsa best =
      kernel_isa_supported(KernelIsa::Avx2) ? KernelIsa::Avx2 : KernelIsa::Baseline;
  return best;
}

}  // namespace

bool kernel_isa_supported(KernelIsa isa) {
#ifdef VOQ_COMPARE_AVX2
  return isa == KernelIsa::Baseline || preferred_kernel_isa() == KernelIsa::Avx2;
#else
  return isa == KernelIsa::Baseline;
#endif
}

const KernelSet* compare_kernel_set_on(KernelIsa isa, CompareOp op, ScalarKind left,
                                       ScalarKind right) {
  const auto kernels = [&]<class Op>(Op) -> const KernelSet* {
    if (left == right) return same_kind_set<Op>(isa, left);
    return signed_unsigned_set<Op>(isa, left, right);
  };
  switch (op) {
    case CompareOp::Less:
      return kernels(compare::LessOp{});
    case CompareOp::LessEqual:
      return kernels(compare::LessEqualOp{});
    case CompareOp::Equal:
      return kernels(compare::EqualOp{});
    case CompareOp::NotEqual:
      return kernels(compare::NotEqualOp{});
  }
  return nullptr;
}

const KernelSet* compare_kernel_set_on(KernelIsa isa, CompareOp op, ScalarKind kind) {
  return compare_kernel_set_on(isa, op, kind, kind);
}

const KernelSet* compare_kernel_set(CompareOp op, ScalarKind left, ScalarKind right) {
  return compare_kernel_set_on(best_isa(), op, left, right);
}

const KernelSet* compare_kernel_set(CompareOp op, ScalarKind kind) {
  return compare_kernel_set_on(best_isa(), op, kind, kind);
}

const KernelSet* isclose_kernel_set_on(KernelIsa isa, ScalarKind kind) {
  return visit_scalar_kind(kind, [isa](auto tag) -> const KernelSet* {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, f16> || std::is_floating_point_v<T> ||
                  compare::is_complex_v<T>) {
      return isclose_set<T>(isa);
    } else {
      return nullptr;
    }
  });
}

const KernelSet* isclose_kernel_set(ScalarKind kind) {
  return isclose_kernel_set_on(best_isa(), kind);
}

}  // namespace voq
