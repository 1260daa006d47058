// Compaction throughput and random single-element reads of a compacted
// array, each beside the bare Zstandard work it is built on.
//
// Compaction: a 64 MiB 1-d f64 array of smooth data in a `Plain`, cut into
// the default 32 KiB blocks at level 3, with and without the byte shuffle,
// against ZSTD_compressCCtx of exactly the bytes the compaction compresses
// (the shuffled blocks for the first). Figures are input bytes per second.
//
// Reads: the median of 1,000 random single-element reads of the compacted
// array (the module's region-read entry: one block decoded, unshuffled and
// one element copied out), against the median ZSTD_decompressDCtx of one of
// its frames.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOQ_BUILD_BENCH=ON
//   cmake --build build-bench
//   ./build-bench/bench/voq_codec_bench
//       --benchmark_filter='Compaction|RawZstd/|RandomElement|RawBlockDecode'

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench_data.h"
#include "codec/codec.h"
#include "codec/filter/byte_shuffle.h"
#include "compaction.h"
#include "region_read.h"
#include "storage/plain.h"

namespace voq {
namespace {

constexpr uint64_t kItems = bench::kSmoothF64Items;
constexpr uint64_t kBlockItems = 4096;  // 32 KiB of f64, the default block
constexpr uint64_t kBlockBytes = kBlockItems * sizeof(double);
constexpr int kLevel = 3;

const Dtype& f64() {
  return canonical_dtype(ScalarKind::F64);
}

const std::vector<std::byte>& smooth_f64_bytes() {
  return bench::smooth_f64_data();
}

// A `Plain` over the data, as a NumPy array becomes one.
ArrayRef source_array() {
  const uint64_t shape[] = {kItems};
  const uint64_t strides[] = {sizeof(double)};
  Result<Plain> plain =
      Plain::create(ExternalRef(), smooth_f64_bytes().data(), shape, strides, f64(), ArrayParams{});
  VOQ_ASSERT(plain.has_value(), "plain source");
  return new_array(*std::move(plain));
}

ArrayParams target_params(bool shuffle) {
  ArrayParams params;
  CodecConfig codec = default_codec_config();
  if (!shuffle) VOQ_ASSERT(set_filters(codec, {}).has_value(), "filters");
  params.codec = codec;
  return params;
}

void BM_Compaction(benchmark::State& state) {
  const bool shuffle = state.range(0) == 1;
  state.SetLabel(shuffle ? "byte-shuffle" : "no filter");
  const ArrayRef source = source_array();
  ReadContext ctx;
  uint64_t compressed = 0;
  for (auto _ : state) {
    ArrayParams params = target_params(shuffle);
    Result<Compact> compact = compact_storage_from_array(source, params, ctx);
    VOQ_ASSERT(compact.has_value(), "compaction failed");
    VOQ_ASSERT(compact->blocks().block_size() == kBlockItems, "unexpected block size");
    compressed = compact->blocks().data().size();
  }
  state.counters["compressed_ratio"] = double(compressed) / double(kItems * sizeof(double));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kItems * sizeof(double)));
}
BENCHMARK(BM_Compaction)->ArgName("shuffle")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// With `stored`, the frames go back to back into a fresh output buffer sized
// for the worst case, as a compaction's must; otherwise into one reused
// frame buffer.
void BM_RawZstd(benchmark::State& state) {
  const bool shuffle = state.range(0) == 1;
  const bool stored = state.range(1) == 1;
  state.SetLabel(std::string(shuffle ? "shuffled blocks" : "plain blocks") +
                 (stored ? ", stored" : ""));
  const std::vector<std::byte>& data = smooth_f64_bytes();
  std::vector<uint8_t> input(data.size());
  std::memcpy(input.data(), data.data(), data.size());
  if (shuffle) {
    for (uint64_t b = 0; b < kItems / kBlockItems; ++b) {
      std::span<const uint8_t> src(reinterpret_cast<const uint8_t*>(data.data()) + b * kBlockBytes,
                                   kBlockBytes);
      byte_shuffle(src, std::span(input).subspan(b * kBlockBytes, kBlockBytes), sizeof(double));
    }
  }
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  const size_t bound = ZSTD_compressBound(kBlockBytes);
  std::vector<uint8_t> frame(bound);
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> output;
    if (stored) output.reset(new uint8_t[bound * (kItems / kBlockItems)]);
    size_t end = 0;
    for (uint64_t b = 0; b < kItems / kBlockItems; ++b) {
      uint8_t* dst = stored ? output.get() + end : frame.data();
      const size_t n =
          ZSTD_compressCCtx(cctx, dst, bound, input.data() + b * kBlockBytes, kBlockBytes, kLevel);
      VOQ_ASSERT(!ZSTD_isError(n), "zstd failed");
      if (stored) end += n;
      benchmark::DoNotOptimize(n);
    }
    benchmark::DoNotOptimize(output.get());
  }
  ZSTD_freeCCtx(cctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kItems * sizeof(double)));
}
BENCHMARK(BM_RawZstd)
    ->ArgNames({"shuffle", "stored"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The median of `samples` timings of `op(i)`, in nanoseconds.
template <class Op>
double median_ns(int samples, Op op) {
  std::vector<double> times(samples);
  for (int i = 0; i < samples; ++i) {
    const auto start = std::chrono::steady_clock::now();
    op(i);
    times[i] =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }
  std::nth_element(times.begin(), times.begin() + samples / 2, times.end());
  return times[samples / 2];
}

constexpr int kReads = 1000;

void BM_RandomElementRead(benchmark::State& state) {
  ArrayParams params = target_params(true);
  ReadContext ctx;
  Result<Compact> compact = compact_storage_from_array(source_array(), params, ctx);
  VOQ_ASSERT(compact.has_value(), "compaction failed");
  const ArrayRef array = new_array(*std::move(compact));
  std::mt19937_64 rng(5);
  std::vector<uint64_t> positions(kReads);
  for (uint64_t& p : positions) p = std::uniform_int_distribution<uint64_t>(0, kItems - 1)(rng);
  double value = 0;
  const int64_t stride = sizeof(double);
  double median = 0;
  for (auto _ : state) {
    median = median_ns(kReads, [&](int i) {
      StridedBuf out = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(&value, 1)),
                                                   std::span(&stride, 1));
      const Range region[] = {{positions[i], positions[i] + 1}};
      VOQ_ASSERT(read_array_region(array, region, ctx, out).has_value(), "read failed");
      benchmark::DoNotOptimize(value);
    });
  }
  state.counters["median_us"] = median / 1000.0;
}
BENCHMARK(BM_RandomElementRead)->Iterations(5);

// Argument 0: ZSTD_decompressDCtx alone; 1: the codec's block decode (the
// same plus the byte unshuffle).
void BM_RawBlockDecode(benchmark::State& state) {
  const bool codec = state.range(0) == 1;
  state.SetLabel(codec ? "decompress_block" : "ZSTD_decompressDCtx");
  ArrayParams params = target_params(true);
  ReadContext ctx;
  Result<Compact> compact = compact_storage_from_array(source_array(), params, ctx);
  VOQ_ASSERT(compact.has_value(), "compaction failed");
  const CompressedBlocks& blocks = compact->blocks();
  std::mt19937_64 rng(5);
  std::vector<uint64_t> block_numbers(kReads);
  for (uint64_t& b : block_numbers) {
    b = std::uniform_int_distribution<uint64_t>(0, blocks.block_count() - 1)(rng);
  }
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<uint8_t> raw(kBlockBytes);
  double median = 0;
  for (auto _ : state) {
    median = median_ns(kReads, [&](int i) {
      const std::span<const std::byte> frame = *blocks.block_frame(block_numbers[i]);
      if (codec) {
        const BlockDecompressor decompressor{ctx, blocks.item_info().dtype,
                                             blocks.item_info().filter_list()};
        VOQ_ASSERT(decompress_block(decompressor, frame, std::as_writable_bytes(std::span(raw)))
                       .has_value(),
                   "decode failed");
      } else {
        const size_t n =
            ZSTD_decompressDCtx(dctx, raw.data(), raw.size(), frame.data(), frame.size());
        VOQ_ASSERT(n == kBlockBytes, "decode failed");
      }
      benchmark::DoNotOptimize(raw.data());
    });
  }
  ZSTD_freeDCtx(dctx);
  state.counters["median_us"] = median / 1000.0;
}
BENCHMARK(BM_RawBlockDecode)->ArgName("codec")->Arg(0)->Arg(1)->Iterations(5);

}  // namespace
}  // namespace voq
