// Test support for the shape views: a logged in-memory u32 array whose items
// hold their row-major index, and reads of a region through any storage,
// with and without a caller buffer. Only tests include this header.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "codec/codec.h"
#include "test_storage.h"

namespace voq::testing {

inline const Dtype& u32() {
  return canonical_dtype(ScalarKind::U32);
}

struct LoggedArray {
  std::shared_ptr<ReadLog> log;
  ArrayRef array;
};

// A u32 array of `shape` holding 0, 1, 2, ...; `hint` replaces the leaf hint.
inline LoggedArray counting_array(std::vector<uint64_t> shape, uint8_t flags = 0,
                                  std::optional<LayoutHint> hint = std::nullopt) {
  uint64_t n = 1;
  for (uint64_t extent : shape) n *= extent;
  std::vector<uint32_t> values(n);
  std::iota(values.begin(), values.end(), 0u);
  std::vector<std::byte> bytes(n * 4);
  if (n > 0) std::memcpy(bytes.data(), values.data(), bytes.size());
  StorageParams params = leaf_params(shape, u32(), flags);
  if (hint) params.hint = *hint;
  MemoryStorage storage(std::move(shape), u32(), std::move(bytes), std::move(params));
  auto log = std::make_shared<ReadLog>();
  storage.log = log;
  return {log, new_array(std::move(storage))};
}

// The u32 items of a read answer over `extents`, row-major, gathered
// through the answer's strides.
inline std::vector<uint32_t> gather_u32(const StridedBuf& buf, std::span<const uint64_t> extents) {
  std::vector<uint32_t> values;
  uint64_t n = 1;
  for (uint64_t extent : extents) n *= extent;
  if (n == 0) return values;
  Dims index = Dims::with_len(extents.size());
  for (uint64_t k = 0; k < n; ++k) {
    int64_t offset = 0;
    for (size_t d = 0; d < extents.size(); ++d) {
      offset += static_cast<int64_t>(index[d]) * buf.strides()[d];
    }
    uint32_t v;
    std::memcpy(&v, buf.data().data() + offset, 4);
    values.push_back(v);
    for (size_t d = extents.size(); d-- > 0;) {
      if (++index[d] < extents[d]) break;
      index[d] = 0;
    }
  }
  return values;
}

// A C-order u32 destination for a region, pre-filled with a marker.
struct U32Destination {
  std::vector<uint32_t> values;
  StridedBuf buf;

  explicit U32Destination(std::span<const uint64_t> extents)
      : values(count(extents), 0xEEEEEEEEu), buf(make(values, extents)) {}

  static size_t count(std::span<const uint64_t> extents) {
    uint64_t n = 1;
    for (uint64_t extent : extents) n *= extent;
    return static_cast<size_t>(n);
  }
  static StridedBuf make(std::vector<uint32_t>& values, std::span<const uint64_t> extents) {
    StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(extents.size());
    int64_t stride = 4;
    for (size_t d = extents.size(); d-- > 0;) {
      strides[d] = stride;
      stride *= static_cast<int64_t>(extents[d]);
    }
    return StridedBuf::writable_borrow(std::as_writable_bytes(std::span(values)), strides);
  }
};

// Reads `region` of `storage` both ways and checks that the two agree and
// that the caller-buffer read returned a borrow of the caller's bytes;
// returns the items row-major.
inline std::vector<uint32_t> read_both_ways(const Storage& storage, std::span<const Range> region) {
  ReadContext ctx;
  const Dims extents = region_extents(region);
  Result<StridedBuf> answer = storage.read(region, ctx, nullptr);
  EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().message());
  if (!answer) return {};
  std::vector<uint32_t> values = gather_u32(*answer, extents);
  U32Destination dest(extents);
  Result<StridedBuf> written = storage.read(region, ctx, &dest.buf);
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().message());
  if (!written) return {};
  EXPECT_EQ(written->kind(), StridedBufKind::WritableBorrow);
  EXPECT_EQ(written->data().data(), dest.buf.data().data());
  EXPECT_EQ(written->strides(), dest.buf.strides());
  EXPECT_EQ(dest.values, values);
  return values;
}

inline LayoutHint hint_of(const Storage& storage) {
  return storage.params().hint;
}

}  // namespace voq::testing
