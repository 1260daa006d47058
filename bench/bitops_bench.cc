// Throughput of the bit-operation and extremum row kernels over pieces of
// 8192 elements (the pipeline's run length), contiguous and strided, beside
// the add kernel of the same type. Figures are elements per second.
//
//   make bench && ./build/bench/bench/voq_bitops_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ops/binary/arith_kernels.h"
#include "ops/binary/bitwise_kernels.h"
#include "ops/binary/extremum_kernels.h"

namespace voq {
namespace {

// Elements handed to the kernel per call, so per-call overhead is spread over 8192 elements.
constexpr uint64_t kPiece = 8192;
// One iteration covers 256 * 8192 = 2,097,152 elements. At spacing 2 each buffer holds twice that
// many, since every other element is skipped.
constexpr uint64_t kPieces = 256;

// A fixed seed gives the same values on every run. Integer types take the low bits of a 64-bit
// draw, so signed ones come out negative about half the time.
template <class T>
std::vector<T> random_values(uint64_t n, uint32_t seed) {
  std::vector<T> v(n);
  std::mt19937_64 rng(seed);
  for (auto& x : v) {
    if constexpr (std::is_floating_point_v<T>) {
      x = static_cast<T>(std::uniform_real_distribution<double>(-1000, 1000)(rng));
    } else if constexpr (std::is_same_v<T, f16>) {
      // The mask clears the sign bit and the lowest exponent bit. The exponent field can then
      // never be all ones, so no infinity or NaN appears: a draw of 0xFFFF becomes 0x7BFF, which
      // is 65504, the largest finite value.
      x = f16{static_cast<uint16_t>(rng() & 0x7BFF)};
    } else {
      x = static_cast<T>(rng());
    }
  }
  return v;
}

// Runs `set` over kPieces pieces of 8192 elements; spacing 1 uses the
// contiguous variant, spacing 2 the strided one over every other element.
template <class A, class B>
void run(benchmark::State& state, const KernelSet* set, uint64_t spacing) {
  const uint64_t n = kPiece * kPieces * spacing;
  // Different seeds keep the operands from being equal when `A` and `B` are the same type.
  const auto a = random_values<A>(n, 1);
  const auto b = random_values<B>(n, 2);
  std::vector<A> out(n);
  const bool contiguous = spacing == 1;
  // The variant is selected once, outside the timed loop.
  const ElementwiseKernel kernel = set->select(contiguous, contiguous);
  for (auto _ : state) {
    for (uint64_t p = 0; p < kPieces; ++p) {
      // An element index, not a byte offset: piece 3 at spacing 2 starts at 3 * 8192 * 2 = 49152.
      const uint64_t first = p * kPiece * spacing;
      KernelContext ctx;
      // Strides are in bytes and follow each operand's own type. Rotating uint8_t values by
      // uint32_t counts at spacing 2 steps 2 bytes in the first input and 8 in the second.
      ctx.inputs[0] = {reinterpret_cast<const std::byte*>(a.data() + first),
                       int64_t(spacing * sizeof(A))};
      ctx.inputs[1] = {reinterpret_cast<const std::byte*>(b.data() + first),
                       int64_t(spacing * sizeof(B))};
      kernel(&ctx, reinterpret_cast<std::byte*>(out.data() + first), 0,
             int64_t(spacing * sizeof(A)), kPiece);
    }
    // Together these two calls make the compiler treat the output as observed, so the kernel's
    // stores can't be dropped.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Counts elements computed, not elements spanned, so the two spacings compare directly.
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPiece * kPieces));
}

template <class T>
void add(benchmark::State& s, uint64_t spacing) {
  run<T, T>(s, arith_kernel_set(ArithOp::Add, scalar_kind_of<T>), spacing);
}
template <class T>
void bit_and(benchmark::State& s, uint64_t spacing) {
  run<T, T>(s, bitwise_kernel_set(BitwiseOp::And, scalar_kind_of<T>), spacing);
}
void logical_or(benchmark::State& s, uint64_t spacing) {
  run<uint8_t, uint8_t>(s, bitwise_kernel_set(BitwiseOp::Or, ScalarKind::Bool), spacing);
}
template <class T>
void shift_left(benchmark::State& s, uint64_t spacing) {
  run<T, T>(s, shift_kernel_set(ShiftOp::ShiftLeft, scalar_kind_of<T>), spacing);
}
template <class T>
void shift_right(benchmark::State& s, uint64_t spacing) {
  run<T, T>(s, shift_kernel_set(ShiftOp::ShiftRight, scalar_kind_of<T>), spacing);
}
template <class T>
void rotate_left(benchmark::State& s, uint64_t spacing) {
  // Counts are uint32_t whatever `T` is, unlike the shifts, whose counts have the type of the
  // values.
  run<T, uint32_t>(s, shift_kernel_set(ShiftOp::RotateLeft, scalar_kind_of<T>), spacing);
}
template <class T>
void maximum(benchmark::State& s, uint64_t spacing) {
  run<T, T>(s, extremum_kernel_set(ExtremumOp::Maximum, scalar_kind_of<T>), spacing);
}

// Each kernel contiguous ("cc") and strided over every other element ("ss").
template <void (*Fn)(benchmark::State&, uint64_t)>
void both_variants(const char* name) {
  // "add_i32" becomes add_i32_cc with spacing 1 and add_i32_ss with spacing 2.
  for (const auto& [suffix, spacing] : {std::pair{"_cc", 1}, std::pair{"_ss", 2}}) {
    benchmark::RegisterBenchmark((std::string(name) + suffix).c_str(),
                                 [](benchmark::State& s, uint64_t sp) { Fn(s, sp); }, spacing)
        ->Unit(benchmark::kMicrosecond);
  }
}

// Initializing this constant runs the registrations before the benchmarks are started; its value
// carries no meaning.
const int registered = [] {
  both_variants<add<int32_t>>("add_i32");
  both_variants<bit_and<int8_t>>("bitwise_and_i8");
  both_variants<bit_and<int32_t>>("bitwise_and_i32");
  both_variants<bit_and<int64_t>>("bitwise_and_i64");
  both_variants<logical_or>("logical_or_bool");
  both_variants<shift_left<int8_t>>("bitwise_left_shift_i8");
  both_variants<shift_left<int32_t>>("bitwise_left_shift_i32");
  both_variants<shift_left<int64_t>>("bitwise_left_shift_i64");
  both_variants<shift_right<int16_t>>("bitwise_right_shift_i16");
  both_variants<shift_right<uint32_t>>("bitwise_right_shift_u32");
  both_variants<rotate_left<uint8_t>>("bitwise_rotate_left_u8");
  both_variants<rotate_left<uint32_t>>("bitwise_rotate_left_u32");
  both_variants<rotate_left<uint64_t>>("bitwise_rotate_left_u64");
  both_variants<maximum<int8_t>>("maximum_i8");
  both_variants<maximum<uint32_t>>("maximum_u32");
  both_variants<maximum<int64_t>>("maximum_i64");
  both_variants<maximum<f16>>("maximum_f16");
  both_variants<maximum<float>>("maximum_f32");
  both_variants<maximum<double>>("maximum_f64");
  return 0;
}();

}  // namespace
}  // namespace voq
