// How the cast kernel sets are instantiated: one set per serving pair (see
// `cast_kernel_pair`), gathered into a table indexed by (from, to). The
// table is built in two translation units, split by the target's class, to
// keep each one's compile time short.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "ops/cast/cast_kernels.h"
#include "ops/cast/cast_rules.h"
#include "ops/cast/saturate_lanes.h"
#include "ops/elementwise/kernel.h"

namespace voq::cast_detail {

inline constexpr size_t kCastTableSize = SCALAR_KIND_COUNT * SCALAR_KIND_COUNT;
using CastTable = std::array<const KernelSet*, kCastTableSize>;

constexpr size_t cast_table_index(ScalarKind from, ScalarKind to) {
  return static_cast<size_t>(from) * SCALAR_KIND_COUNT + static_cast<size_t>(to);
}

// The contiguous variant of a bit copy: one bulk copy of the run's bytes.
template <size_t ItemSize>
void copy_row_contiguous(const KernelContext* ctx, std::byte* out, uint64_t /*out_span*/,
                         int64_t /*out_stride*/, uint64_t count) {
  if (count != 0) std::memcpy(out, ctx->inputs[0].ptr, count * ItemSize);
}

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VOQ_CAST_AVX2 1
// The contiguous loop built for AVX2 (same source, same bits; the build's
// baseline is SSE2). `flatten` inlines the row template and the rule into
// this function, so that they are compiled for its target.
template <class In, class Out, class Op>
[[gnu::target("avx2"), gnu::flatten]] void contiguous_row_avx2(const KernelContext* ctx,
                                                                std::byte* out, uint64_t out_span,
                                                                int64_t out_stride,
                                                                uint64_t count) {
  unary_row<In, Out, Op, true, true>(ctx, out, out_span, out_stride, count);
}
#endif

#ifdef VOQ_CAST_AVX2
// Integers of 32 and 64 bits into f16 with the processor's half-precision
// conversion (F16C, checked at run time): a stretch of elements becomes the
// f32 values of `integer_for_f16` (a loop the compiler vectorises), which
// F16C narrows eight at a time, rounding to nearest even and giving
// infinity from 65520 up as `narrow_f32_to_f16` does; the values are
// integers, so no NaN or subnormal f32 meets it. The last count % 8
// elements take the rule one by one.
template <class In, class Op>
[[gnu::target("avx2,f16c")]] void integer_to_f16_row_f16c(const KernelContext* ctx, std::byte* out,
                                                          uint64_t out_span, int64_t out_stride,
                                                          uint64_t count) {
  constexpr uint64_t kStretch = 256;
  alignas(32) float values[kStretch];
  const std::byte* in = ctx->inputs[0].ptr;
  uint64_t done = 0;
  while (count - done >= 8) {
    const uint64_t n = std::min(kStretch, (count - done) / 8 * 8);
    const std::byte* from = in + done * sizeof(In);
    for (uint64_t k = 0; k < n; ++k) {
      In x;
      std::memcpy(&x, from + k * sizeof(In), sizeof(In));
      values[k] = integer_for_f16(x);
    }
    for (uint64_t k = 0; k < n; k += 8) {
      const __m128i halves = _mm256_cvtps_ph(_mm256_load_ps(values + k), _MM_FROUND_TO_NEAREST_INT);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (done + k) * 2), halves);
    }
    done += n;
  }
  KernelContext rest = *ctx;
  rest.inputs[0].ptr = in + done * sizeof(In);
  unary_row<In, f16, Op, true, true>(&rest, out + done * 2, out_span, out_stride, count - done);
}
#endif

// Whether the contiguous loop of a pair prefetches its input: only the rules
// that spend many operations per element (f16 bit arithmetic, saturating
// float-to-integer), whose loops are too slow for the hardware prefetcher to
// keep ahead of; for the light rules an explicit prefetch only costs time.
// The saturating lane loops prefetch inside their own loop instead.
template <ScalarKind From, ScalarKind To>
constexpr bool kCastPrefetches =
    From == ScalarKind::F16 || To == ScalarKind::F16 ||
    (class_of(From) == NumberClass::Float && (is_integer(To) || To == ScalarKind::Bool) &&
     !kSaturatesInLanes<From, To>);

// The contiguous variant: the AVX2 build where the processor has it. Rules
// that prefetch run in blocks, each block prefetching the next one's input.
template <ScalarKind From, ScalarKind To, class In, class Out, class Op>
void contiguous_row(const KernelContext* ctx, std::byte* out, uint64_t out_span,
                    int64_t out_stride, uint64_t count) {
  ElementwiseKernel body = &unary_row<In, Out, Op, true, true>;
  if constexpr (kSaturatesInLanes<From, To>) {
#ifdef VOQ_CAST_SATURATE_LANES
    body = &saturate_row_lanes<In, Out, Op>;
#endif
#ifdef VOQ_CAST_SATURATE_LANES_AVX2
    if (cast_kernels_avx2_enabled()) body = &saturate_row_lanes_avx2<In, Out, Op>;
#endif
  } else {
#ifdef VOQ_CAST_AVX2
    if (cast_kernels_avx2_enabled()) body = &contiguous_row_avx2<In, Out, Op>;
    if constexpr (To == ScalarKind::F16 && is_integer(From) && sizeof(In) >= 4) {
      if (cast_kernels_avx2_enabled() && cpu_has_f16c()) body = &integer_to_f16_row_f16c<In, Op>;
    }
#endif
  }
  if constexpr (!kCastPrefetches<From, To>) {
    body(ctx, out, out_span, out_stride, count);
  } else {
    constexpr uint64_t kBlock = 1024;
    constexpr uint64_t kCacheLine = 64;
    KernelContext block_ctx = *ctx;
    const std::byte* in = ctx->inputs[0].ptr;
    for (uint64_t done = 0; done < count; done += kBlock) {
      const uint64_t n = std::min(kBlock, count - done);
      const std::byte* next = in + (done + n) * sizeof(In);
      const uint64_t next_bytes = std::min(kBlock, count - done - n) * sizeof(In);
      for (uint64_t b = 0; b < next_bytes; b += kCacheLine) __builtin_prefetch(next + b, 0, 3);
      block_ctx.inputs[0].ptr = in + done * sizeof(In);
      body(&block_ctx, out + done * sizeof(Out), out_span, out_stride, n);
    }
  }
}

template <ScalarKind From, ScalarKind To>
constexpr KernelSet make_cast_kernel_set() {
  using Op = CastOp<From, To>;
  using In = typename Op::In;
  using Out = typename Op::Out;
  KernelSet set = unary_kernel_set<In, Out, Op>();
  if constexpr (From == To) {
    // An integer pair of one width (after sharing: the kind onto itself)
    // moves the bits unchanged.
    set.cc = &copy_row_contiguous<sizeof(In)>;
  } else {
    set.cc = &contiguous_row<From, To, In, Out, Op>;
  }
  return set;
}

// The one kernel set of a serving pair, referred to by every pair it serves.
template <ScalarKind From, ScalarKind To>
inline constexpr KernelSet kCastKernelSet = make_cast_kernel_set<From, To>();

// The entry of (from, to) when `Selected(to)` holds for the target, nullptr
// otherwise (or when the pair has no kernels).
template <size_t Index, class Selected>
constexpr const KernelSet* cast_table_entry() {
  constexpr auto from = static_cast<ScalarKind>(Index / SCALAR_KIND_COUNT);
  constexpr auto to = static_cast<ScalarKind>(Index % SCALAR_KIND_COUNT);
  if constexpr (from == to || !cast_supported(from, to) || !Selected{}(to)) {
    return nullptr;
  } else {
    constexpr CastPair pair = cast_kernel_pair(from, to);
    return &kCastKernelSet<pair.from, pair.to>;
  }
}

template <class Selected, size_t... Index>
constexpr CastTable make_cast_table(std::index_sequence<Index...>) {
  return {cast_table_entry<Index, Selected>()...};
}

// The table of the pairs whose target satisfies `Selected`.
template <class Selected>
constexpr CastTable make_cast_table() {
  return make_cast_table<Selected>(std::make_index_sequence<kCastTableSize>{});
}

// Targets with an integer class or bool; the rest (f16, f32, f64, complex).
struct IntegerOrBoolTarget {
  constexpr bool operator()(ScalarKind to) const {
    const NumberClass c = scalar_kind_info(to).number_class;
    return c != NumberClass::Float && c != NumberClass::Complex;
  }
};
struct FloatingTarget {
  constexpr bool operator()(ScalarKind to) const { return !IntegerOrBoolTarget{}(to); }
};

// Defined in cast_kernels_into_integers.cc and cast_kernels_into_floats.cc.
extern const CastTable kCastTableIntoIntegers;
extern const CastTable kCastTableIntoFloats;

}  // namespace voq::cast_detail
