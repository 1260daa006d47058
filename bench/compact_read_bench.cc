// Full-region reads of a block-compressed array against raw Zstandard
// decompression of the same frames: the filter and copy overhead of a read.
//
// The array is the codec benchmark's 64 MiB of smooth f64 data with the
// default settings (32 KiB blocks of 4096 items, byte shuffle, level 3).
// Figures are bytes of decoded output per second.

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "bench_data.h"
#include "codec/codec.h"
#include "codec/filter/byte_shuffle.h"
#include "storage/compact.h"
#include "storage/compact_testing.h"

namespace voq {
namespace {

constexpr uint64_t kItems = bench::kSmoothF64Items;
constexpr uint32_t kBlockItems = 4096;

struct Fixture {
  std::vector<std::vector<std::byte>> frames;
  std::optional<Compact> compact;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    const std::vector<std::byte>& values = bench::smooth_f64_data();
    const Dtype& f64 = canonical_dtype(ScalarKind::F64);
    const uint64_t shape[] = {kItems};
    const uint32_t block[] = {kBlockItems};
    const Filter filters[] = {Filter::ByteShuffle};
    Fixture out;
    out.frames =
        testing::compress_blocks(testing::raw_blocks(values, 8, shape, block), f64, filters);
    out.compact.emplace(*testing::compact_from_frames(out.frames, f64, filters, shape, block));
    return out;
  }();
  return f;
}

void BM_CompactFullRead(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<std::byte> out(kItems * sizeof(double));
  const int64_t strides[] = {8};
  const Region region = {{0, kItems}};
  ReadContext ctx;
  for (auto _ : state) {
    StridedBuf view = StridedBuf::writable_borrow(out, strides);
    auto result = f.compact->read(region, ctx, &view);
    if (!result.has_value()) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_CompactFullRead)->Unit(benchmark::kMillisecond);

// The same frames decompressed straight into one buffer, without unshuffling:
// the floor a full read can approach.
void BM_RawZstdDecode(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<std::byte> out(kItems * sizeof(double));
  const size_t block_bytes = size_t{kBlockItems} * 8;
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  for (auto _ : state) {
    for (size_t b = 0; b < f.frames.size(); ++b) {
      size_t rc = ZSTD_decompressDCtx(dctx, out.data() + b * block_bytes, block_bytes,
                                      f.frames[b].data(), f.frames[b].size());
      if (ZSTD_isError(rc)) state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  ZSTD_freeDCtx(dctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_RawZstdDecode)->Unit(benchmark::kMillisecond);

// The two above in alternation on one output buffer, reporting the median of
// raw decode time over full read time per pair (the share of the read the
// decode itself takes). On a shared machine both halves of a pair see the
// same load, so this ratio is far steadier than one of two separate figures.
void BM_CompactReadVsDecode(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Fixture& f = fixture();
  std::vector<std::byte> out(kItems * sizeof(double));
  const size_t block_bytes = size_t{kBlockItems} * 8;
  const int64_t strides[] = {8};
  const Region region = {{0, kItems}};
  ReadContext ctx;
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (size_t b = 0; b < f.frames.size(); ++b) {
      size_t rc = ZSTD_decompressDCtx(dctx, out.data() + b * block_bytes, block_bytes,
                                      f.frames[b].data(), f.frames[b].size());
      if (ZSTD_isError(rc)) state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(out.data());
    const auto t1 = Clock::now();
    StridedBuf view = StridedBuf::writable_borrow(out, strides);
    auto result = f.compact->read(region, ctx, &view);
    if (!result.has_value()) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(out.data());
    const auto t2 = Clock::now();
    ratios.push_back(std::chrono::duration<double>(t1 - t0).count() /
                     std::chrono::duration<double>(t2 - t1).count());
  }
  ZSTD_freeDCtx(dctx);
  if (!ratios.empty()) {
    std::ranges::nth_element(ratios, ratios.begin() + ratios.size() / 2);
    state.counters["decode_over_read"] = ratios[ratios.size() / 2];
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * int64_t(out.size()));
}
BENCHMARK(BM_CompactReadVsDecode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace voq

namespace voq {
namespace {

// Raw decode into a cache-resident scratch block, then the byte unshuffle
// into the output: what a read must do at the least.
void BM_RawDecodeUnshuffle(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<std::byte> out(kItems * sizeof(double));
  const size_t block_bytes = size_t{kBlockItems} * 8;
  std::vector<uint8_t> scratch(block_bytes);
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  for (auto _ : state) {
    for (size_t b = 0; b < f.frames.size(); ++b) {
      ZSTD_decompressDCtx(dctx, scratch.data(), block_bytes, f.frames[b].data(),
                          f.frames[b].size());
      byte_unshuffle(
          scratch, std::span(reinterpret_cast<uint8_t*>(out.data()) + b * block_bytes, block_bytes),
          8);
    }
    benchmark::DoNotOptimize(out.data());
  }
  ZSTD_freeDCtx(dctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_RawDecodeUnshuffle)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace voq

namespace voq {
namespace {

// 10,000 single-element reads of the array, each its own read (the context's
// `end_read` after each, as the module does): in random order (arg 0) and
// sorted, so that they go block by block (arg 1). Beside them, one raw block
// decode (`decode_block`) of the same random blocks. `per_read` is seconds.
constexpr size_t kSingleReads = 10000;

std::vector<uint64_t> random_elements(bool sorted) {
  std::mt19937_64 rng(19);
  std::vector<uint64_t> picks(kSingleReads);
  for (uint64_t& pick : picks) pick = rng() % kItems;
  if (sorted) std::ranges::sort(picks);
  return picks;
}

void per_read_counter(benchmark::State& state) {
  state.counters["per_read"] =
      benchmark::Counter(double(kSingleReads), benchmark::Counter::kIsIterationInvariantRate |
                                                   benchmark::Counter::kInvert);
}

void BM_SingleElementReads(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::vector<uint64_t> picks = random_elements(state.range(0) == 1);
  double value = 0;
  const int64_t strides[] = {8};
  ReadContext ctx;
  for (auto _ : state) {
    for (uint64_t i : picks) {
      StridedBuf view =
          StridedBuf::writable_borrow(std::as_writable_bytes(std::span(&value, 1)), strides);
      const Region region = {{i, i + 1}};
      auto result = f.compact->read(region, ctx, &view);
      if (!result.has_value()) state.SkipWithError(result.error().message().c_str());
      ctx.end_read();
      benchmark::DoNotOptimize(value);
    }
  }
  per_read_counter(state);
}
BENCHMARK(BM_SingleElementReads)
    ->ArgName("block_by_block")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

void BM_OneBlockDecode(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::vector<uint64_t> picks = random_elements(false);
  std::vector<std::byte> block(size_t{kBlockItems} * 8);
  ReadContext ctx;
  for (auto _ : state) {
    for (uint64_t i : picks) {
      Status status = f.compact->decode_block(i / kBlockItems, block, ctx);
      if (!status.has_value()) state.SkipWithError(status.error().message().c_str());
      benchmark::DoNotOptimize(block.data());
    }
  }
  per_read_counter(state);
}
BENCHMARK(BM_OneBlockDecode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace voq
