// Casts of 2^24-element in-memory arrays read through the whole elementwise
// engine (cast node, operand read, output layout, pipeline, pieces of 8192)
// beside the pair's bare contiguous kernel over the same memory in one call:
// the difference is the engine's overhead. Read into a caller buffer through
// the region reader, as the module reads ("Out"), and with one storage read
// into a buffer from a warm pool ("Fresh"). A cast over a Compact input is
// set beside the full read of that Compact alone, both through the region
// reader.
//
// Figures are elements per second.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "ops/cast/cast_kernels.h"
#include "ops/cast/cast_storage.h"
#include "read_context.h"
#include "region_read.h"
#include "storage/compact.h"
#include "storage/compact_testing.h"
#include "storage/plain.h"

namespace voq {
namespace {

constexpr uint64_t kItems = uint64_t{1} << 24;

// Source bytes of `kind` with values that every target holds without
// saturating much: a sine of amplitude 100 (0..200 for unsigned kinds).
const std::vector<std::byte>& source_bytes(ScalarKind kind) {
  static std::vector<std::byte> data[SCALAR_KIND_COUNT];
  std::vector<std::byte>& bytes = data[static_cast<size_t>(kind)];
  if (!bytes.empty()) return bytes;
  const uint16_t size = scalar_kind_itemsize(kind);
  bytes.resize(kItems * size);
  std::mt19937_64 rng(7);
  visit_scalar_kind(kind, [&]<class T>(std::type_identity<T>) {
    for (uint64_t i = 0; i < kItems; ++i) {
      const double x = 100.0 * std::sin(double(i) / 100.0) + 1e-3 * double(rng() % 1000);
      T value{};
      if constexpr (std::is_same_v<T, f16>) {
        value = f16::from_float(static_cast<float>(x));
      } else if constexpr (std::is_floating_point_v<T>) {
        value = static_cast<T>(x);
      } else if constexpr (std::is_unsigned_v<T>) {
        value = static_cast<T>(x + 100.0);
      } else if constexpr (std::is_integral_v<T>) {
        value = static_cast<T>(x);
      }
      std::memcpy(bytes.data() + i * size, &value, size);
    }
  });
  return bytes;
}

ArrayRef plain_source(ScalarKind kind) {
  const std::vector<std::byte>& bytes = source_bytes(kind);
  const uint64_t shape[] = {kItems};
  const uint64_t strides[] = {scalar_kind_itemsize(kind)};
  Result<Plain> plain = Plain::create(ExternalRef(), bytes.data(), shape, strides,
                                                 canonical_dtype(kind), {});
  return new_array(*std::move(plain));
}

void set_items(benchmark::State& state) {
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kItems));
}

void BM_CastKernel(benchmark::State& state, ScalarKind from, ScalarKind to) {
  const std::vector<std::byte>& in = source_bytes(from);
  const uint16_t out_size = scalar_kind_itemsize(to);
  std::vector<std::byte> out(kItems * out_size);
  const KernelSet& kernels = *cast_kernel_set(from, to);
  KernelContext kc;
  kc.inputs[0] = {in.data(), scalar_kind_itemsize(from)};
  for (auto _ : state) {
    kernels.cc(&kc, out.data(), out.size(), out_size, kItems);
    benchmark::DoNotOptimize(out.data());
  }
  set_items(state);
}

void BM_CastEngine(benchmark::State& state, ScalarKind from, ScalarKind to, bool into_out) {
  const ArrayRef cast = *cast_array(plain_source(from), canonical_dtype(to));
  const uint16_t out_size = scalar_kind_itemsize(to);
  std::vector<std::byte> out(kItems * out_size);
  const int64_t strides[] = {out_size};
  const Region region = {{0, kItems}};
  ReadContext ctx;
  for (auto _ : state) {
    if (into_out) {
      // The module's path: the region reader, in pieces of the read size.
      StridedBuf dest = StridedBuf::writable_borrow(out, strides);
      Status status = read_array_region(cast, region, ctx, dest);
      if (!status.has_value()) state.SkipWithError(status.error().message().c_str());
    } else {
      Result<StridedBuf> result = cast.read(region, ctx, nullptr);
      if (!result.has_value()) state.SkipWithError(result.error().message().c_str());
      benchmark::DoNotOptimize(result->data().data());
    }
  }
  set_items(state);
}

#define VOQ_CAST_BENCH(FROM, TO)                                                              \
  BENCHMARK_CAPTURE(BM_CastKernel, FROM##_##TO, ScalarKind::FROM, ScalarKind::TO)            \
      ->Unit(benchmark::kMillisecond);                                                        \
  BENCHMARK_CAPTURE(BM_CastEngine, FROM##_##TO##_Out, ScalarKind::FROM, ScalarKind::TO, true) \
      ->Unit(benchmark::kMillisecond);                                                        \
  BENCHMARK_CAPTURE(BM_CastEngine, FROM##_##TO##_Fresh, ScalarKind::FROM, ScalarKind::TO,     \
                    false)                                                                    \
      ->Unit(benchmark::kMillisecond);

VOQ_CAST_BENCH(F64, F32)
VOQ_CAST_BENCH(F32, F64)
VOQ_CAST_BENCH(I32, F64)
VOQ_CAST_BENCH(F64, I32)
VOQ_CAST_BENCH(F32, F16)
VOQ_CAST_BENCH(U8, F32)

// A Compact f64 source (default-sized blocks, byte shuffle): its full read
// alone, and the cast to f32 over it, both into caller buffers.
const ArrayRef& compact_f64() {
  static const ArrayRef array = [] {
    const uint64_t shape[] = {kItems};
    const uint32_t block[] = {4096};
    const Filter filters[] = {Filter::ByteShuffle};
    return new_array(testing::make_compact(source_bytes(ScalarKind::F64),
                                                   canonical_dtype(ScalarKind::F64), shape,
                                                   block, filters));
  }();
  return array;
}

void BM_CompactRead(benchmark::State& state) {
  const ArrayRef& source = compact_f64();
  std::vector<std::byte> out(kItems * 8);
  const int64_t strides[] = {8};
  const Region region = {{0, kItems}};
  ReadContext ctx;
  for (auto _ : state) {
    StridedBuf dest = StridedBuf::writable_borrow(out, strides);
    Status status = read_array_region(source, region, ctx, dest);
    if (!status.has_value()) state.SkipWithError(status.error().message().c_str());
  }
  set_items(state);
}
BENCHMARK(BM_CompactRead)->Unit(benchmark::kMillisecond);

void BM_CompactCastF32(benchmark::State& state) {
  const ArrayRef cast = *cast_array(compact_f64(), canonical_dtype(ScalarKind::F32));
  std::vector<std::byte> out(kItems * 4);
  const int64_t strides[] = {4};
  const Region region = {{0, kItems}};
  ReadContext ctx;
  for (auto _ : state) {
    StridedBuf dest = StridedBuf::writable_borrow(out, strides);
    Status status = read_array_region(cast, region, ctx, dest);
    if (!status.has_value()) state.SkipWithError(status.error().message().c_str());
  }
  set_items(state);
}
BENCHMARK(BM_CompactCastF32)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace voq
