// Throughput of the block codec path, measured the way the codec runs it:
// a 64 MiB array of smooth f64 data taken in 32 KiB blocks.
//
// Sections: shared data, baseline, filters. Figures are bytes of raw block
// data per second (SetBytesProcessed), so every section compares directly.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOQ_BUILD_BENCH=ON
//   cmake --build build-bench && ./build-bench/bench/voq_codec_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "bench_data.h"
#include "codec/filter/bit_shuffle.h"
#include "codec/filter/byte_shuffle.h"

namespace voq {
namespace {

// ---------------------------------------------------------------------------
// Shared data

constexpr size_t kDataBytes = bench::kSmoothF64Bytes;
constexpr size_t kBlockBytes = size_t{32} << 10;  // the default block size
constexpr size_t kBlockCount = kDataBytes / kBlockBytes;

const std::vector<uint8_t>& smooth_f64_data() {
  return bench::smooth_f64_data<uint8_t>();
}

std::span<const uint8_t> block(const std::vector<uint8_t>& data, size_t b) {
  return std::span<const uint8_t>(data).subspan(b * kBlockBytes, kBlockBytes);
}
std::span<uint8_t> block(std::vector<uint8_t>& data, size_t b) {
  return std::span<uint8_t>(data).subspan(b * kBlockBytes, kBlockBytes);
}

void report_bytes(benchmark::State& state) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kDataBytes));
}

// ---------------------------------------------------------------------------
// Baseline: the plain copy of every block in the two directions the filters
// run: encode (array block -> scratch block) and decode (scratch block ->
// array block). No filter can beat its direction's copy.

void BM_BlockCopy(benchmark::State& state) {
  const bool encode = state.range(0) == 0;
  state.SetLabel(encode ? "encode" : "decode");
  const auto& data = smooth_f64_data();
  std::vector<uint8_t> out(encode ? kBlockBytes : kDataBytes);
  std::vector<uint8_t> scratch(data.begin(), data.begin() + kBlockBytes);
  for (auto _ : state) {
    for (size_t b = 0; b < kBlockCount; ++b) {
      if (encode) {
        std::memcpy(out.data(), block(data, b).data(), kBlockBytes);
      } else {
        std::memcpy(block(out, b).data(), scratch.data(), kBlockBytes);
      }
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::ClobberMemory();
  }
  report_bytes(state);
}
BENCHMARK(BM_BlockCopy)->ArgName("decode")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Filters. Arguments: item size, then the kernel path (0 generic, 1 SSE2,
// 2 AVX2). Encoding filters each array block into a scratch block, as the
// compressor does before Zstandard; decoding restores from a scratch block
// (where Zstandard leaves a decoded block) into the caller's array. The
// kernels have no data-dependent branches, so one scratch block stands for all.

enum class Filter { Byte, Bit };

void run_filter(benchmark::State& state, Filter filter, bool encode) {
  const size_t itemsize = size_t(state.range(0));
  const auto path = ShufflePath(state.range(1));
  if (!shuffle_path_supported(path)) {
    state.SkipWithError("kernel path not supported on this CPU");
    return;
  }
  state.SetLabel(shuffle_path_name(path));
  const auto& data = smooth_f64_data();
  std::vector<uint8_t> out(encode ? kBlockBytes : kDataBytes);
  std::vector<uint8_t> filtered(kBlockBytes);
  // Item sizes that do not divide the block use its whole items only.
  const size_t used = kBlockBytes / itemsize * itemsize;
  const std::span<uint8_t> scratch = std::span<uint8_t>(filtered).first(used);
  std::vector<uint8_t> temp(bit_shuffle_scratch_size(used, itemsize));
  if (filter == Filter::Byte) {
    byte_shuffle_on(path, block(data, 0).first(used), scratch, itemsize);
  } else {
    bit_shuffle_on(path, block(data, 0).first(used), scratch, itemsize, temp);
  }
  for (auto _ : state) {
    for (size_t b = 0; b < kBlockCount; ++b) {
      if (encode && filter == Filter::Byte) {
        byte_shuffle_on(path, block(data, b).first(used), std::span(out).first(used), itemsize);
      } else if (encode) {
        bit_shuffle_on(path, block(data, b).first(used), std::span(out).first(used), itemsize,
                       temp);
      } else if (filter == Filter::Byte) {
        byte_unshuffle_on(path, scratch, block(out, b).first(used), itemsize);
      } else {
        bit_unshuffle_on(path, scratch, block(out, b).first(used), itemsize, temp);
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report_bytes(state);
}

void BM_ByteShuffle(benchmark::State& state) {
  run_filter(state, Filter::Byte, true);
}
void BM_ByteUnshuffle(benchmark::State& state) {
  run_filter(state, Filter::Byte, false);
}
void BM_BitShuffle(benchmark::State& state) {
  run_filter(state, Filter::Bit, true);
}
void BM_BitUnshuffle(benchmark::State& state) {
  run_filter(state, Filter::Bit, false);
}

void filter_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"itemsize", "path"})->ArgsProduct({{2, 4, 8, 12, 17, 24}, {0, 1, 2}});
  b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ByteShuffle)->Apply(filter_args);
BENCHMARK(BM_ByteUnshuffle)->Apply(filter_args);
BENCHMARK(BM_BitShuffle)->Apply(filter_args);
BENCHMARK(BM_BitUnshuffle)->Apply(filter_args);

}  // namespace
}  // namespace voq
