// Throughput of the reduction kernels: one whole run of 2^24 elements folded
// into one accumulator, the way a reduction over a packed block calls them;
// then short runs, one per accumulator, the way a reduction over the last dim
// calls them (rows of 32 and 1024 elements). Figures are bytes of input per
// second; the memcpy rows copy the same bytes once, for comparison on the
// same machine.
//
//   make bench && ./build/bench/bench/voq_reduce_bench
//
// The kernels take the widest instruction set the processor has;
// VOQ_KERNEL_ISA_MAX=avx2 (or =baseline) in the environment caps it, to
// show what a processor without AVX-512 (or AVX2) runs.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ops/reduction/reduce_kernel.h"

namespace voq {
namespace {

constexpr uint64_t kCount = uint64_t{1} << 24;

// Random values in [-1000, 1000), converted to T (unsigned integers wrap);
// built once per type. f32 gets four times the count for the strided run
// over every 4th element.
template <class T>
const std::vector<T>& data() {
  static const std::vector<T> values = [] {
    std::vector<T> v(kCount * (std::is_same_v<T, float> ? 4 : 1));
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> dist(-1000.0, 1000.0);
    for (auto& x : v) {
      if constexpr (std::is_same_v<T, f16>) {
        x = f16::from_float(static_cast<float>(dist(rng)));
      } else if constexpr (std::is_integral_v<T>) {
        x = static_cast<T>(static_cast<int64_t>(dist(rng)));
      } else {
        x = static_cast<T>(dist(rng));
      }
    }
    return v;
  }();
  return values;
}

// Values near 1 (so that the f16 product stays finite for a while).
const std::vector<f16>& near_one_f16() {
  static const std::vector<f16> values = [] {
    std::vector<f16> v(kCount);
    std::mt19937_64 rng(43);
    std::uniform_real_distribution<float> dist(0.999f, 1.001f);
    for (auto& x : v) x = f16::from_float(dist(rng));
    return v;
  }();
  return values;
}

template <class T>
void BM_Memcpy(benchmark::State& state) {
  const auto& in = data<T>();
  std::vector<T> out(kCount);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), kCount * sizeof(T));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCount * sizeof(T)));
}

// bool bytes, false but for the last one, so that an argmax must scan them
// all.
const std::vector<uint8_t>& last_true() {
  static const std::vector<uint8_t> values = [] {
    std::vector<uint8_t> v(kCount, 0);
    v.back() = 1;
    return v;
  }();
  return values;
}

// `spacing` 1 runs the contiguous kernel, more the strided one over every
// spacing-th element. T uint8_t with `kind` Bool reads the bytes as bool.
template <class T, ScalarKind kind = scalar_kind_of<T>>
void run_reduction(benchmark::State& state, ReduceOp op, uint64_t spacing) {
  const auto& in = [&]() -> const std::vector<T>& {
    if constexpr (std::is_same_v<T, f16>) {
      if (op == ReduceOp::Product) return near_one_f16();
    }
    if constexpr (kind == ScalarKind::Bool) {
      return last_true();
    } else {
      return data<T>();
    }
  }();
  const ReduceKernelSet* set = reduce_kernel_set(op, kind);
  alignas(16) std::byte acc[64];
  const bool contiguous = spacing == 1;
  const ReduceRunArgs args{reinterpret_cast<const std::byte*>(in.data()),
                           in.size() * sizeof(T),
                           acc,
                           sizeof acc,
                           kCount,
                           int64_t(spacing * sizeof(T)),
                           0,
                           1,
                           0,
                           true,
                           contiguous};
  for (auto _ : state) {
    (*set)(nullptr, args, true, contiguous);
    benchmark::DoNotOptimize(acc);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCount * sizeof(T)));
}

// `rows` whole runs of `len` elements each, one after another in memory, each
// into its own accumulator. 2^24 elements in all stream from memory; 2^18
// stay in the caches.
template <class T>
void run_rows(benchmark::State& state, ReduceOp op, uint64_t len, uint64_t total) {
  const auto& in = data<T>();
  const ReduceKernelSet* set = reduce_kernel_set(op, scalar_kind_of<T>);
  const uint64_t rows = total / len;
  std::vector<uint64_t> accs(rows * ((set->acc_size + 7) / 8));
  for (auto _ : state) {
    for (uint64_t r = 0; r < rows; ++r) {
      auto* acc = reinterpret_cast<std::byte*>(accs.data()) + r * ((set->acc_size + 7) / 8 * 8);
      const ReduceRunArgs args{reinterpret_cast<const std::byte*>(in.data() + r * len),
                               len * sizeof(T),
                               acc,
                               set->acc_size,
                               len,
                               int64_t{sizeof(T)},
                               0,
                               1,
                               0,
                               true,
                               true};
      (*set)(nullptr, args, true, true);
    }
    benchmark::DoNotOptimize(accs.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total * sizeof(T)));
}

// The macros take plain names.
constexpr auto reduce_f32 = &run_reduction<float>;
constexpr auto reduce_f64 = &run_reduction<double>;
constexpr auto reduce_i32 = &run_reduction<int32_t>;
constexpr auto reduce_i64 = &run_reduction<int64_t>;
constexpr auto reduce_f16 = &run_reduction<f16>;
constexpr auto reduce_i16 = &run_reduction<int16_t>;
constexpr auto reduce_u16 = &run_reduction<uint16_t>;
constexpr auto reduce_bool = &run_reduction<uint8_t, ScalarKind::Bool>;

BENCHMARK(BM_Memcpy<float>)->Name("memcpy_f32")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy<double>)->Name("memcpy_f64")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reduce_f32, sum_f32, ReduceOp::Sum, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reduce_f64, sum_f64, ReduceOp::Sum, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reduce_i32, sum_i32, ReduceOp::Sum, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reduce_f32, max_f32, ReduceOp::Max, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reduce_f64, max_f64, ReduceOp::Max, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reduce_f32, argmax_f32, ReduceOp::ArgMax, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reduce_f64, argmax_f64, ReduceOp::ArgMax, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reduce_f64, welford_f64, ReduceOp::Welford, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reduce_f32, sum_f32_every_4th, ReduceOp::Sum, 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reduce_f32, max_f32_every_4th, ReduceOp::Max, 4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reduce_f16, max_f16, ReduceOp::Max, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reduce_f16, argmax_f16, ReduceOp::ArgMax, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reduce_i64, max_i64, ReduceOp::Max, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reduce_i64, argmax_i64, ReduceOp::ArgMax, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reduce_f16, sum_f16, ReduceOp::Sum, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reduce_f16, product_f16, ReduceOp::Product, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reduce_i16, max_i16, ReduceOp::Max, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reduce_u16, min_u16, ReduceOp::Min, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reduce_i32, max_i32, ReduceOp::Max, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(reduce_bool, argmax_bool_last_true, ReduceOp::ArgMax, 1)
    ->Unit(benchmark::kMillisecond);

constexpr auto rows_f32 = &run_rows<float>;
constexpr auto rows_f64 = &run_rows<double>;
constexpr uint64_t kCached = uint64_t{1} << 18;
BENCHMARK_CAPTURE(rows_f32, sum_f32_rows_of_32, ReduceOp::Sum, 32, kCount)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rows_f32, sum_f32_rows_of_32_cached, ReduceOp::Sum, 32, kCached)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(rows_f32, argmax_f32_rows_of_1024, ReduceOp::ArgMax, 1024, kCount)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(rows_f32, argmax_f32_rows_of_1024_cached, ReduceOp::ArgMax, 1024, kCached)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(rows_f32, max_f32_rows_of_1024_cached, ReduceOp::Max, 1024, kCached)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(rows_f64, max_f64_runs_of_16384_cached, ReduceOp::Max, 16384, kCached)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(rows_f64, argmax_f64_runs_of_16384_cached, ReduceOp::ArgMax, 16384, kCached)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(rows_f64, max_f64_runs_of_2p22, ReduceOp::Max, 1 << 22, 1 << 22)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(rows_f32, max_f32_runs_of_2p22, ReduceOp::Max, 1 << 22, 1 << 22)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace voq
