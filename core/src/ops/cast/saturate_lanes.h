// The contiguous loop of the saturating casts from f32/f64 into the integer
// kinds of at most 32 bits (u32 excepted), written with SSE2 intrinsics.
//
// Without fast-math the compiler keeps the clamp of `saturate_float_to_int`
// as compare-and-select mask sequences; `minpd`/`maxpd` do the same selects
// in one instruction each. They give exactly the rule's bits:
// `maxpd(x, lo)` is `x > lo ? x : lo` and `minpd(y, hi)` is `y < hi ? y : hi`,
// including for a NaN operand (both return their second operand then) and
// for signed zeros (equal operands also give the second). NaN lanes are set
// to +0.0 first, so they leave the clamp as 0, which is what the rule writes
// for a NaN. SSE2 is the build's baseline on x86-64; the AVX2 build (four
// f64 or eight f32 lanes an instruction, the same operations and bits) is
// chosen at run time like the other contiguous cast loops.
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

#include "ops/cast/cast_rules.h"
#include "ops/elementwise/kernel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define VOQ_CAST_SATURATE_LANES 1
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VOQ_CAST_SATURATE_LANES_AVX2 1
#endif
#endif

namespace voq::cast_detail {

// Whether the pair (From, To) runs the lane loop: an f32 or f64 source and
// an integer target whose clamped values the processor's f -> i32
// conversion covers.
template <ScalarKind From, ScalarKind To>
constexpr bool kSaturatesInLanes =
#ifdef VOQ_CAST_SATURATE_LANES
    (From == ScalarKind::F32 || From == ScalarKind::F64) && is_integer(To) &&
    scalar_kind_info(To).itemsize <= 4 && To != ScalarKind::U32;
#else
    false;
#endif

#ifdef VOQ_CAST_SATURATE_LANES

// The clamp of (F, To), as `saturate_float_to_int` has it: the target's
// range where both ends are exact in F; for f32 -> i32, [-2^31, the float
// below 2^31], with 2^31 and above saturating to the maximum afterwards.
template <class F, class To>
struct LaneBounds {
  using Limits = std::numeric_limits<To>;
  static constexpr bool kExact = std::numeric_limits<F>::digits >= Limits::digits;
  static constexpr F kLimit = power_of_two<F>(31);
  static constexpr F kLo = kExact ? F(Limits::min()) : -kLimit;
  static constexpr F kHi = kExact ? F(Limits::max()) : below_power_of_two(kLimit);
};

// Eight source elements at `in`, clamped and converted: four i32 lanes each
// in `low` (elements 0-3) and `high` (4-7).
template <class F, class To>
inline void convert_eight(const std::byte* in, __m128i& low, __m128i& high) {
  using Bounds = LaneBounds<F, To>;
  if constexpr (std::is_same_v<F, double>) {
    const __m128d lo = _mm_set1_pd(Bounds::kLo);
    const __m128d hi = _mm_set1_pd(Bounds::kHi);
    __m128i quarter[4];
    for (int q = 0; q < 4; ++q) {
      const __m128d x = _mm_loadu_pd(reinterpret_cast<const double*>(in) + 2 * q);
      const __m128d not_nan = _mm_and_pd(x, _mm_cmpeq_pd(x, x));
      quarter[q] = _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(not_nan, lo), hi));
    }
    low = _mm_unpacklo_epi64(quarter[0], quarter[1]);
    high = _mm_unpacklo_epi64(quarter[2], quarter[3]);
  } else {
    const __m128 lo = _mm_set1_ps(Bounds::kLo);
    const __m128 hi = _mm_set1_ps(Bounds::kHi);
    __m128i half[2];
    for (int h = 0; h < 2; ++h) {
      const __m128 x = _mm_loadu_ps(reinterpret_cast<const float*>(in) + 4 * h);
      const __m128 not_nan = _mm_and_ps(x, _mm_cmpeq_ps(x, x));
      half[h] = _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(not_nan, lo), hi));
      if constexpr (!Bounds::kExact) {
        // 2^31 and above (never a NaN lane: those are 0 now) give the maximum.
        const __m128i top = _mm_castps_si128(_mm_cmpge_ps(not_nan, _mm_set1_ps(Bounds::kLimit)));
        half[h] = _mm_or_si128(_mm_andnot_si128(top, half[h]),
                               _mm_and_si128(top, _mm_set1_epi32(std::numeric_limits<To>::max())));
      }
    }
    low = half[0];
    high = half[1];
  }
}

#ifdef VOQ_CAST_SATURATE_LANES_AVX2
// `convert_eight` with 256-bit operations.
template <class F, class To>
[[gnu::target("avx2")]] inline void convert_eight_avx2(const std::byte* in, __m128i& low,
                                                      __m128i& high) {
  using Bounds = LaneBounds<F, To>;
  if constexpr (std::is_same_v<F, double>) {
    const __m256d lo = _mm256_set1_pd(Bounds::kLo);
    const __m256d hi = _mm256_set1_pd(Bounds::kHi);
    __m128i half[2];
    for (int h = 0; h < 2; ++h) {
      const __m256d x = _mm256_loadu_pd(reinterpret_cast<const double*>(in) + 4 * h);
      const __m256d not_nan = _mm256_and_pd(x, _mm256_cmp_pd(x, x, _CMP_EQ_OQ));
      half[h] = _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(not_nan, lo), hi));
    }
    low = half[0];
    high = half[1];
  } else {
    const __m256 x = _mm256_loadu_ps(reinterpret_cast<const float*>(in));
    const __m256 not_nan = _mm256_and_ps(x, _mm256_cmp_ps(x, x, _CMP_EQ_OQ));
    __m256i converted = _mm256_cvttps_epi32(
        _mm256_min_ps(_mm256_max_ps(not_nan, _mm256_set1_ps(Bounds::kLo)),
                      _mm256_set1_ps(Bounds::kHi)));
    if constexpr (!Bounds::kExact) {
      const __m256i top = _mm256_castps_si256(
          _mm256_cmp_ps(not_nan, _mm256_set1_ps(Bounds::kLimit), _CMP_GE_OQ));
      converted =
          _mm256_or_si256(_mm256_andnot_si256(top, converted),
                          _mm256_and_si256(top, _mm256_set1_epi32(std::numeric_limits<To>::max())));
    }
    low = _mm256_castsi256_si128(converted);
    high = _mm256_extracti128_si256(converted, 1);
  }
}
#endif

// Eight i32 lanes, each already in the range of To, stored as To at `out`.
template <class To>
inline void store_eight(std::byte* out, __m128i low, __m128i high) {
  if constexpr (sizeof(To) == 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out) + 1, high);
  } else if constexpr (std::is_same_v<To, int16_t>) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(low, high));
  } else if constexpr (std::is_same_v<To, uint16_t>) {
    // SSE2 packs only with signed saturation: pack the values less 2^15 and
    // put the top bit back.
    const __m128i bias = _mm_set1_epi32(0x8000);
    const __m128i packed = _mm_packs_epi32(_mm_sub_epi32(low, bias), _mm_sub_epi32(high, bias));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_xor_si128(packed, _mm_set1_epi16(static_cast<int16_t>(0x8000))));
  } else {
    static_assert(sizeof(To) == 1);
    const __m128i words = _mm_packs_epi32(low, high);
    const __m128i bytes = std::is_signed_v<To> ? _mm_packs_epi16(words, words)
                                               : _mm_packus_epi16(words, words);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), bytes);
  }
}

// How far ahead of the loads the lane loop prefetches its input, in bytes:
// the loop is fast enough that a short distance keeps it fed, and more
// misses in flight than the hardware prefetcher starts on its own.
inline constexpr uint64_t kPrefetchAhead = 2048;

// The contiguous variant: eight elements a step (prefetching as it goes),
// the rest one by one.
template <class In, class Out, class Op, bool Avx2>
[[gnu::always_inline]] inline void saturate_row_body(const KernelContext* ctx, std::byte* out,
                                                     uint64_t count) {
  const std::byte* in = ctx->inputs[0].ptr;
  // Prefetches stay inside the run: a pointer past its end is not formed.
  const uint64_t prefetch_end = count * sizeof(In) > kPrefetchAhead
                                    ? count * sizeof(In) - kPrefetchAhead
                                    : 0;
  uint64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    if (i * sizeof(In) < prefetch_end) {
      __builtin_prefetch(in + i * sizeof(In) + kPrefetchAhead, 0, 3);
    }
    __m128i low;
    __m128i high;
#ifdef VOQ_CAST_SATURATE_LANES_AVX2
    if constexpr (Avx2) {
      convert_eight_avx2<In, Out>(in + i * sizeof(In), low, high);
    } else
#endif
    {
      convert_eight<In, Out>(in + i * sizeof(In), low, high);
    }
    store_eight<Out>(out + i * sizeof(Out), low, high);
  }
  for (; i < count; ++i) {
    kernel_detail::store<Out>(out + i * sizeof(Out),
                              Op::apply(kernel_detail::load<In>(in + i * sizeof(In))));
  }
}

template <class In, class Out, class Op>
void saturate_row_lanes(const KernelContext* ctx, std::byte* out, uint64_t /*out_span*/,
                        int64_t /*out_stride*/, uint64_t count) {
  saturate_row_body<In, Out, Op, false>(ctx, out, count);
}

#ifdef VOQ_CAST_SATURATE_LANES_AVX2
template <class In, class Out, class Op>
[[gnu::target("avx2"), gnu::flatten]] void saturate_row_lanes_avx2(const KernelContext* ctx,
                                                                    std::byte* out,
                                                                    uint64_t /*out_span*/,
                                                                    int64_t /*out_stride*/,
                                                                    uint64_t count) {
  saturate_row_body<In, Out, Op, true>(ctx, out, count);
}
#endif

#endif  // VOQ_CAST_SATURATE_LANES

}  // namespace voq::cast_detail
