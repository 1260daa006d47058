// The contiguous cast kernels over 2^24 elements, called in pieces of 8192
// elements as the elementwise pipeline calls them, beside a memcpy of the
// source bytes (the floor of a pass that reads and writes that much memory).
// Figures: items per second (and bytes of source per second).

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ops/cast/cast_kernels.h"

namespace voq {
namespace {

constexpr uint64_t kItems = uint64_t{1} << 24;
constexpr uint64_t kPiece = 8192;

// Source values that exercise the rules: moderate magnitudes with fractions
// for floating sources (some beyond the i32 range, for the saturating
// casts), the full range for integer sources.
std::vector<std::byte> source(ScalarKind kind) {
  const size_t size = scalar_kind_info(kind).itemsize;
  std::vector<std::byte> bytes(kItems * size);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> values(-3e9, 3e9);
  for (uint64_t i = 0; i < kItems; ++i) {
    std::byte* p = bytes.data() + i * size;
    const double v = i % 64 == 0 ? values(rng) : values(rng) * 1e-5;
    switch (kind) {
      case ScalarKind::F64: std::memcpy(p, &v, 8); break;
      case ScalarKind::F32: {
        const float f = static_cast<float>(v);
        std::memcpy(p, &f, 4);
        break;
      }
      default: {
        const uint64_t r = rng();
        std::memcpy(p, &r, size);
        break;
      }
    }
  }
  return bytes;
}

// Argument 1: the AVX2 build of the loop (where the processor has it);
// 0: the baseline build.
void run_cast(benchmark::State& state, ScalarKind from, ScalarKind to) {
  set_cast_kernels_avx2_enabled(state.range(0) != 0);
  if (state.range(0) != 0 && !cast_kernels_avx2_enabled()) {
    state.SkipWithError("no AVX2 on this processor");
    return;
  }
  const std::vector<std::byte> in = source(from);
  const size_t in_size = scalar_kind_info(from).itemsize;
  const size_t out_size = scalar_kind_info(to).itemsize;
  std::vector<std::byte> out(kItems * out_size);
  const ElementwiseKernel kernel = cast_kernel_set(from, to)->cc;
  KernelContext ctx;
  for (auto _ : state) {
    for (uint64_t done = 0; done < kItems; done += kPiece) {
      ctx.inputs[0] = {in.data() + done * in_size, int64_t(in_size)};
      kernel(&ctx, out.data() + done * out_size, kPiece * out_size, int64_t(out_size), kPiece);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kItems));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kItems * in_size));
  set_cast_kernels_avx2_enabled(true);
}

void BM_Memcpy(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const std::vector<std::byte> in(kItems * size, std::byte{1});
  std::vector<std::byte> out(kItems * size);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kItems));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The casts measured, registered from one table.
struct Pair {
  const char* name;
  ScalarKind from;
  ScalarKind to;
};
constexpr Pair kPairs[] = {
    {"f64_f32", ScalarKind::F64, ScalarKind::F32}, {"f32_f64", ScalarKind::F32, ScalarKind::F64},
    {"i32_f64", ScalarKind::I32, ScalarKind::F64}, {"f64_i32", ScalarKind::F64, ScalarKind::I32},
    {"f32_f16", ScalarKind::F32, ScalarKind::F16}, {"u8_f32", ScalarKind::U8, ScalarKind::F32},
    {"i16_u8", ScalarKind::I16, ScalarKind::U8},   {"i64_f16", ScalarKind::I64, ScalarKind::F16},
    {"u64_f16", ScalarKind::U64, ScalarKind::F16},
};
const bool kRegistered = [] {
  for (const Pair& pair : kPairs) {
    const std::string name = std::string("BM_Cast/") + pair.name;
    benchmark::RegisterBenchmark(name.c_str(),
                                 [pair](benchmark::State& state) {
                                   run_cast(state, pair.from, pair.to);
                                 })
        ->Arg(0)
        ->Arg(1)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return true;
}();

}  // namespace
}  // namespace voq
