// Archive write and read throughput through a path, for a 64 MiB 1-d f64
// array of smooth data in the default 32 KiB blocks with the byte shuffle at
// level 3. Figures are bytes of the array (not of the archive) per second.
//
// Writes: the lazy road (a `Plain` encoded block by block while it is read)
// and the copying road (a `Compact` whose compressed blocks are copied), each
// into a new file. Reads: the open alone (headers, checks and, on the heap
// path, the copy of the compressed data) and the open followed by a full read
// of the array, on the heap path and memory-mapped, with strict validation.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOQ_BUILD_BENCH=ON
//   cmake --build build-bench && ./build-bench/bench/voq_archive_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "archive/byte_io.h"
#include "archive/file.h"
#include "archive/open.h"
#include "archive/writer.h"
#include "read_context.h"
#include "storage/compact.h"
#include "storage/plain.h"

namespace voq {
namespace {

constexpr uint64_t kItems = (uint64_t{64} << 20) / sizeof(double);
constexpr int64_t kArrayBytes = int64_t{64} << 20;

struct Fixture {
  std::vector<std::byte> values;
  std::optional<ArrayRef> plain;
  std::string dir;
  std::string archive;  // the plain array written once
  uint64_t archive_len = 0;

  ~Fixture() { std::filesystem::remove_all(dir); }
};

Status write_new(const ArrayRef& array, const std::string& path) {
  auto file = File::create_new(path);
  if (!file) return std::unexpected(to_error(file.error()));
  BufferedWriter output(*file);
  ArrayParams params;
  ReadContext ctx;
  return write_array(array, output, params, ctx);
}

// A sampled sine plus small noise, as in the codec benchmarks; written once.
Fixture& fixture() {
  static Fixture f = [] {
    Fixture out;
    out.values.resize(kItems * sizeof(double));
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> noise(-1e-3, 1e-3);
    for (uint64_t i = 0; i < kItems; ++i) {
      const double x = 1000.0 * std::sin(2.0 * std::numbers::pi * double(i) / 4096.0) + noise(rng);
      std::memcpy(out.values.data() + i * sizeof x, &x, sizeof x);
    }
    const uint64_t shape[] = {kItems};
    const uint64_t strides[] = {8};
    auto plain = Plain::create(ExternalRef(), out.values.data(), shape, strides,
                               canonical_dtype(ScalarKind::F64), {});
    out.plain.emplace(new_array(std::move(*plain)));
    char tmpl[] = "/tmp/voq_archive_bench_XXXXXX";
    out.dir = ::mkdtemp(tmpl);
    out.archive = out.dir + "/source.voq";
    if (!write_new(*out.plain, out.archive)) std::abort();
    out.archive_len = std::filesystem::file_size(out.archive);
    return out;
  }();
  return f;
}

void BM_WriteLazyPlain(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string path = f.dir + "/lazy.voq";
  for (auto _ : state) {
    std::filesystem::remove(path);
    auto status = write_new(*f.plain, path);
    if (!status) state.SkipWithError(status.error().message().c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kArrayBytes);
  state.counters["ratio"] = double(kArrayBytes) / double(f.archive_len);
}
BENCHMARK(BM_WriteLazyPlain)->Unit(benchmark::kMillisecond);

void BM_WriteCopyCompact(benchmark::State& state) {
  Fixture& f = fixture();
  auto compact = open_archive_from_file(f.archive, 0, f.archive_len, {}, true);
  const ArrayRef array = new_array(std::move(*compact));
  const std::string path = f.dir + "/copy.voq";
  for (auto _ : state) {
    std::filesystem::remove(path);
    auto status = write_new(array, path);
    if (!status) state.SkipWithError(status.error().message().c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kArrayBytes);
}
BENCHMARK(BM_WriteCopyCompact)->Unit(benchmark::kMillisecond);

template <bool kMapped, bool kReadAll>
void BM_Read(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::byte> out(kItems * sizeof(double));
  const int64_t strides[] = {8};
  const Region region = {{0, kItems}};
  ReadContext ctx;
  for (auto _ : state) {
    auto compact = kMapped ? open_archive_mapped(f.archive, 0, f.archive_len, {}, true)
                           : open_archive_from_file(f.archive, 0, f.archive_len, {}, true);
    if (!compact) {
      state.SkipWithError(compact.error().message().c_str());
      break;
    }
    if (kReadAll) {
      StridedBuf view = StridedBuf::writable_borrow(out, strides);
      auto read = compact->read(region, ctx, &view);
      if (!read) state.SkipWithError(read.error().message().c_str());
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kArrayBytes);
}
BENCHMARK(BM_Read<false, false>)->Name("BM_OpenHeap")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read<true, false>)->Name("BM_OpenMapped")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read<false, true>)->Name("BM_OpenHeapReadAll")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read<true, true>)->Name("BM_OpenMappedReadAll")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace voq
