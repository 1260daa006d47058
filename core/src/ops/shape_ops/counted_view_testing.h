// Test support for the shape views: u64 arrays whose items are their own
// row-major index (plus a base), reads into destinations of several layouts,
// and a storage that records the windows it is handed. Only tests include
// this header.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "array.h"
#include "codec/codec.h"
#include "test_storage.h"

namespace voq::testing {

inline const Dtype& u64_dtype() {
  return canonical_dtype(ScalarKind::U64);
}

struct Counted {
  ArrayRef array;
  std::shared_ptr<ReadLog> log;
};

// A logged u64 array of `shape` whose item at row-major index k holds
// base + k, with the leaf params of `params`.
inline Counted counted_array(const std::vector<uint64_t>& shape, uint64_t base = 0,
                             ArrayParams params = {}) {
  uint64_t n = 1;
  for (uint64_t extent : shape) n *= extent;
  std::vector<uint64_t> values(n);
  for (uint64_t k = 0; k < n; ++k) values[k] = base + k;
  std::vector<std::byte> bytes(n * 8);
  if (n != 0) std::memcpy(bytes.data(), values.data(), bytes.size());
  MemoryStorage storage(shape, u64_dtype(), std::move(bytes),
                        leaf_params(shape, u64_dtype(), 0, std::move(params)));
  auto log = std::make_shared<ReadLog>();
  storage.log = log;
  return {new_array(std::move(storage)), log};
}

inline uint64_t row_major_index(std::span<const uint64_t> index,
                                std::span<const uint64_t> extents) {
  uint64_t k = 0;
  for (size_t d = 0; d < extents.size(); ++d) k = k * extents[d] + index[d];
  return k;
}

// Where a read's items land: a caller buffer in row-major or column-major
// order, or no caller buffer (the storage chooses).
enum class Destination { RowMajor, ColumnMajor, None };
inline constexpr Destination kDestinations[] = {Destination::RowMajor, Destination::ColumnMajor,
                                                Destination::None};

// Reads `region` of `storage` and returns its items in row-major order of
// the region, or the read's error.
inline Result<std::vector<uint64_t>> read_items(const Storage& storage,
                                                std::span<const Range> region,
                                                Destination destination, ReadContext& ctx) {
  const size_t ndim = region.size();
  uint64_t count = 1;
  for (const Range& r : region) count *= r.len();
  std::vector<uint64_t> target(count, ~uint64_t{0});
  StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(ndim);
  int64_t stride = 8;
  for (size_t i = 0; i < ndim; ++i) {
    const size_t d = destination == Destination::ColumnMajor ? i : ndim - 1 - i;
    strides[d] = stride;
    stride *= static_cast<int64_t>(region[d].len());
  }
  StridedBuf out = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(target)), strides);
  VOQ_TRY(StridedBuf got,
          storage.read(region, ctx, destination == Destination::None ? nullptr : &out));
  std::vector<uint64_t> items;
  if (count == 0) return items;
  Dims index = Dims::with_len(ndim);
  for (uint64_t n = 0; n < count; ++n) {
    int64_t offset = 0;
    for (size_t d = 0; d < ndim; ++d) offset += static_cast<int64_t>(index[d]) * got.strides()[d];
    uint64_t value;
    std::memcpy(&value, got.data().data() + offset, 8);
    items.push_back(value);
    for (size_t d = ndim; d-- > 0;) {
      if (++index[d] < region[d].len()) break;
      index[d] = 0;
    }
  }
  return items;
}

// The items `value_at` gives for every index of `region`, row-major.
inline std::vector<uint64_t> expected_items(
    std::span<const Range> region,
    const std::function<uint64_t(std::span<const uint64_t>)>& value_at) {
  std::vector<uint64_t> items;
  const size_t ndim = region.size();
  Dims index = Dims::with_len(ndim);
  for (size_t d = 0; d < ndim; ++d) {
    if (region[d].len() == 0) return items;
    index[d] = region[d].begin;
  }
  while (true) {
    items.push_back(value_at(index.span()));
    size_t d = ndim;
    while (d > 0 && ++index[d - 1] == region[d - 1].end) {
      index[d - 1] = region[d - 1].begin;
      --d;
    }
    if (d == 0) return items;
  }
}

// A random region of `shape`, empty ranges included.
inline Region random_region(std::span<const uint64_t> shape, std::mt19937_64& rng) {
  Region region;
  for (uint64_t extent : shape) {
    uint64_t a = rng() % (extent + 1);
    uint64_t b = rng() % (extent + 1);
    if (a > b) std::swap(a, b);
    region.push_back({a, b});
  }
  return region;
}

// Forwards reads to `input` and records the windows it was handed.
class WindowSpy final : public Storage {
 public:
  struct Window {
    size_t bytes;
    std::vector<int64_t> strides;
  };

  explicit WindowSpy(ArrayRef input) : input_(std::move(input)) {}

  std::shared_ptr<std::vector<Window>> windows = std::make_shared<std::vector<Window>>();

  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override {
    if (out != nullptr) {
      const auto strides = out->strides().span();
      windows->push_back({out->data().size(), {strides.begin(), strides.end()}});
    }
    return input_.read(region, ctx, out);
  }
  std::span<const uint64_t> shape() const override { return input_.shape(); }
  const Dtype& dtype() const override { return input_.dtype(); }
  StorageParamsView params() const override { return input_.params(); }
  StorageDescription describe() const override { return {"WindowSpy", {&input_}}; }

 private:
  ArrayRef input_;
};

}  // namespace voq::testing
