// Test support for row kernels: runs every variant of a kernel set over
// inputs laid out with positive, zero and negative strides at many counts,
// into an output with guard bytes, and compares each element's bytes with a
// scalar reference.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "ops/elementwise/kernel.h"

namespace voq::testing {

// The kernel builds this machine runs, each to be tested on its own: the
// baseline one always (the preferred one alone would leave it unchecked on
// most machines), the AVX2 one where the processor has it.
inline std::vector<KernelIsa> runnable_kernel_isas() {
  std::vector<KernelIsa> isas{KernelIsa::Baseline};
  if (preferred_kernel_isa() == KernelIsa::Avx2) isas.push_back(KernelIsa::Avx2);
  return isas;
}

// " avx2" or " baseline", for a failure message.
inline const char* kernel_isa_label(KernelIsa isa) {
  return isa == KernelIsa::Avx2 ? " avx2" : " baseline";
}

// Up to the longest piece the pipeline hands a kernel (8192), and one past it.
// A sanitizer build leaves the two long runs out: they take most of the time
// there and walk no path that the shorter counts miss.
inline constexpr uint64_t KERNEL_TEST_COUNTS[] = {
    0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 130, 257, 300,
#ifndef VOQ_SANITIZER_BUILD
    8192, 8193,
#endif
};

// Where a run of `count` elements `stride` elements apart lies: `slots`
// element slots from its lowest to its highest element (at least one), the
// first element in slot `first` (the last slot for a negative stride).
//
// Found from the last element's offset, not from |stride|: g++ 12 with
// -fsanitize=thread at -O2 miscompiles the absolute value of the stride here
// into its negation (its if-conversion picks the negated register on both
// sides of the select), asking for 2^64 - 3 bytes for a stride of 1.
struct RunSlots {
  uint64_t slots;
  uint64_t first;
};
inline RunSlots run_slots(uint64_t count, int64_t stride) {
  const int64_t last = count == 0 ? 0 : static_cast<int64_t>(count - 1) * stride;
  const int64_t low = std::min<int64_t>(last, 0);
  return {static_cast<uint64_t>(std::max<int64_t>(last, 0) - low) + 1, static_cast<uint64_t>(-low)};
}

// One input laid out `stride` elements apart (0: every index reads element
// 0; negative: the run starts at the end of the buffer and walks back).
template <class T>
struct StridedInput {
  std::vector<std::byte> bytes;
  RunCursor cursor;
  std::vector<T> logical;  // what element i of the run holds

  StridedInput(const std::vector<T>& values, uint64_t count, int64_t stride) {
    const RunSlots span = run_slots(count, stride);
    bytes.assign(span.slots * sizeof(T) + 1, std::byte{0x5A});
    // One byte of offset keeps the loads unaligned, as packed data may be.
    std::byte* first = bytes.data() + 1 + span.first * sizeof(T);
    for (uint64_t i = 0; i < count; ++i) {
      const T& v = values[stride == 0 ? 0 : i % values.size()];
      logical.push_back(v);
      if (stride == 0 && i > 0) continue;
      std::memcpy(first + static_cast<int64_t>(i) * stride * int64_t{sizeof(T)}, &v, sizeof(T));
    }
    cursor = {first, stride * int64_t{sizeof(T)}};
  }
};

template <class Out>
struct GuardedOutput {
  static constexpr size_t GUARD = 32;
  static constexpr std::byte FILL{0xA5};
  std::vector<std::byte> bytes;
  std::byte* first;
  int64_t stride_bytes;

  GuardedOutput(uint64_t count, int64_t stride) : stride_bytes(stride * int64_t{sizeof(Out)}) {
    const RunSlots span = run_slots(count, stride);
    bytes.assign(span.slots * sizeof(Out) + 2 * GUARD, FILL);
    first = bytes.data() + GUARD + span.first * sizeof(Out);
  }
  Out at(uint64_t i) const {
    Out v;
    std::memcpy(&v, first + static_cast<int64_t>(i) * stride_bytes, sizeof(Out));
    return v;
  }
  // Every byte that no element owns still holds the fill: with the
  // elements' bytes filled over, the buffer is all fill. (Compared whole,
  // not bit by bit, which would take most of the unoptimised builds' time.)
  bool untouched_outside(uint64_t count) const {
    std::vector<std::byte> others = bytes;
    const ptrdiff_t start = first - bytes.data();
    for (uint64_t i = 0; i < count; ++i) {
      std::memset(others.data() + start + static_cast<int64_t>(i) * stride_bytes,
                  static_cast<int>(FILL), sizeof(Out));
    }
    return others == std::vector<std::byte>(others.size(), FILL);
  }
};

struct VariantCase {
  const char* name;
  bool inputs_contiguous;
  bool output_contiguous;
};
inline constexpr VariantCase KERNEL_VARIANTS[] = {
    {"ss", false, false}, {"sc", false, true}, {"cc", true, true}, {"cs", true, false}};

template <class T>
bool same_bytes(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Equal bytes, except that complex parts only need to agree on being NaN:
// which payload survives a complex formula is the platform's choice.
template <class T>
bool same_result(const T& a, const T& b) {
  if constexpr (requires { a.re; a.im; }) {
    auto part = [](auto x, auto y) { return (x != x && y != y) || same_bytes(x, y); };
    return part(a.re, b.re) && part(a.im, b.im);
  } else {
    return same_bytes(a, b);
  }
}

// Calls `run(kernel, variant, count, in_stride, out_stride)` for every
// variant of `set`, every count, and the strides (in elements) a variant
// must serve: strided variants see input strides 1, 2, 0 and -1 and output
// strides 2 and -1; contiguous ones stride 1.
template <class Run>
void for_each_kernel_case(const KernelSet& set, const std::string& label, Run&& run) {
  for (const VariantCase& variant : KERNEL_VARIANTS) {
    const ElementwiseKernel kernel =
        set.select(variant.inputs_contiguous, variant.output_contiguous);
    ASSERT_NE(kernel, nullptr) << label << " " << variant.name;
    const std::vector<int64_t> in_strides =
        variant.inputs_contiguous ? std::vector<int64_t>{1} : std::vector<int64_t>{1, 2, 0, -1};
    const std::vector<int64_t> out_strides =
        variant.output_contiguous ? std::vector<int64_t>{1} : std::vector<int64_t>{2, -1};
    for (const uint64_t count : KERNEL_TEST_COUNTS) {
      for (const int64_t si : in_strides) {
        for (const int64_t so : out_strides) run(kernel, variant, count, si, so);
      }
    }
  }
}

// Runs `kernel` over `count` elements into a guarded output of stride `so`
// and compares element i with `want(i)`; contiguous variants get misleading
// strides they must not read.
template <class Out, class Want>
void expect_kernel_output(ElementwiseKernel kernel, const VariantCase& variant,
                          KernelContext& ctx, uint64_t count, int64_t so, Want&& want,
                          const std::string& where) {
  if (variant.inputs_contiguous) {
    ctx.inputs[0].stride = 12345;  // must not be read
    ctx.inputs[1].stride = -777;
  }
  GuardedOutput<Out> out(count, so);
  kernel(&ctx, out.first, 0, variant.output_contiguous ? 999 : out.stride_bytes, count);
  for (uint64_t i = 0; i < count; ++i) {
    ASSERT_TRUE(same_result(out.at(i), want(i))) << where << " element " << i;
  }
  ASSERT_TRUE(out.untouched_outside(count)) << where << " wrote outside its elements";
}

// Every variant of `set` against `reference` over (a[i], b[i]) pairs (the
// vectors repeat when shorter than a count). `params` is the operation's
// first parameter pointer (isclose tolerances), if it has one.
template <class A, class B, class Out>
void expect_binary_kernels_match(const KernelSet& set, const std::vector<A>& a,
                                 const std::vector<B>& b,
                                 const std::function<Out(A, B)>& reference,
                                 const std::string& label, const void* params = nullptr) {
  for_each_kernel_case(set, label, [&](ElementwiseKernel kernel, const VariantCase& variant,
                                       uint64_t count, int64_t sa, int64_t so) {
    const int64_t sb = variant.inputs_contiguous ? 1 : (sa == 0 ? 1 : sa);
    StridedInput<A> in_a(a, count, sa);
    StridedInput<B> in_b(b, count, sb);
    KernelContext ctx;
    ctx.params = params;
    ctx.inputs[0] = in_a.cursor;
    ctx.inputs[1] = in_b.cursor;
    expect_kernel_output<Out>(
        kernel, variant, ctx, count, so,
        [&](uint64_t i) { return reference(in_a.logical[i], in_b.logical[i]); },
        label + " " + variant.name + " count " + std::to_string(count) + " strides " +
            std::to_string(sa) + "/" + std::to_string(sb) + "/" + std::to_string(so));
  });
}

// The one-input form: every variant of `set` against `reference` over `in`,
// with the operation's parameter pointer `params` (clamp limits, log factor).
template <class In, class Out>
void expect_unary_kernels_match(const KernelSet& set, const std::vector<In>& in,
                                const std::function<Out(In)>& reference, const std::string& label,
                                const void* params = nullptr) {
  for_each_kernel_case(set, label, [&](ElementwiseKernel kernel, const VariantCase& variant,
                                       uint64_t count, int64_t si, int64_t so) {
    StridedInput<In> input(in, count, si);
    KernelContext ctx;
    ctx.params = params;
    ctx.inputs[0] = input.cursor;
    expect_kernel_output<Out>(
        kernel, variant, ctx, count, so, [&](uint64_t i) { return reference(input.logical[i]); },
        label + " " + variant.name + " count " + std::to_string(count) + " strides " +
            std::to_string(si) + "/" + std::to_string(so));
  });
}

// Sample operands of T: the edges of its range (zeros of both signs,
// infinities, NaN, subnormals, extremes) and pseudo-random values from
// `seed`; f16 as bit patterns, complex numbers from pairs of sampled parts.
template <class T>
std::vector<T> sample_values(uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<T> values;
  if constexpr (std::is_integral_v<T>) {
    values = {0, 1, T(-1), std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), 2, 3, 16};
    for (int i = 0; i < 90; ++i) values.push_back(static_cast<T>(rng()));
  } else if constexpr (requires { T{}.bits; }) {
    for (uint16_t bits : {0x0000, 0x8000, 0x3C00, 0x7BFF, 0x0001, 0x7C00, 0xFC00, 0x7C01, 0xFE00})
      values.push_back(T{bits});
    for (int i = 0; i < 90; ++i) values.push_back(T{static_cast<uint16_t>(rng())});
  } else if constexpr (requires { T{}.re; }) {
    using C = decltype(T{}.re);
    const auto reals = sample_values<C>(seed + 1);
    for (size_t i = 0; i + 1 < reals.size(); ++i) values.push_back(T{reals[i], reals[i + 1]});
  } else {
    const T inf = std::numeric_limits<T>::infinity();
    values = {T(0), T(-0.0), T(1), T(-2.5), T(4), inf, -inf, std::numeric_limits<T>::quiet_NaN(),
              std::numeric_limits<T>::denorm_min(), std::numeric_limits<T>::max()};
    std::normal_distribution<T> normal(0, 1000);
    for (int i = 0; i < 90; ++i) values.push_back(normal(rng));
  }
  return values;
}

}  // namespace voq::testing
