// Test-only inputs for the view storages: arrays whose every element encodes
// its own position, and a checker that reads a region of a view (with and
// without a caller buffer) and compares each element with the input element
// the view maps it to.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "array.h"
#include "codec/codec.h"
#include "storage/plain.h"
#include "test_storage.h"

namespace voq::testing {

// The bytes of the element at row-major position k: k itself in the first 8
// bytes, then a pattern of k, so that every element of a wide dtype differs.
inline void encode_element(uint64_t k, std::span<std::byte> out) {
  for (size_t j = 0; j < out.size(); ++j) {
    out[j] = std::byte(j < 8 ? (k >> (8 * j)) & 0xFF : (k * 131 + j * 7) & 0xFF);
  }
}

// u64, and a 12-byte dtype of alignment 4 (u32 with sub-array [3]) that has
// no typed copy routine.
inline Dtype wide_dtype() {
  Dtype dtype = canonical_dtype(ScalarKind::U32);
  const uint16_t extents[] = {3};
  VOQ_ASSERT(dtype_set_shape(dtype, extents).has_value(), "test dtype");
  return dtype;
}

// An input array over owned bytes whose element at position p holds its
// row-major index. `layout` picks the leaf: a Plain over C-order or
// Fortran-order memory (its reads return views with those strides), or a
// logged MemoryStorage (its reads return pooled row-major buffers).
enum class InputLayout { PlainC, PlainF, Memory };

struct IndexedInput {
  std::shared_ptr<std::vector<std::byte>> bytes = std::make_shared<std::vector<std::byte>>();
  std::shared_ptr<ReadLog> log = std::make_shared<ReadLog>();
  std::vector<uint64_t> shape;
  Dtype dtype = canonical_dtype(ScalarKind::U64);
  std::optional<ArrayRef> array;

  IndexedInput(std::vector<uint64_t> shape_in, InputLayout layout,
               Dtype dtype_in = canonical_dtype(ScalarKind::U64))
      : shape(std::move(shape_in)), dtype(std::move(dtype_in)) {
    const size_t ndim = shape.size();
    const uint64_t itemsize = dtype.itemsize();
    uint64_t n = 1;
    for (uint64_t extent : shape) n *= extent;
    // Position p lies at sum(p[d] * strides[d]); its value is its C index.
    std::vector<uint64_t> strides(ndim);
    uint64_t stride = itemsize;
    for (size_t i = 0; i < ndim; ++i) {
      const size_t d = layout == InputLayout::PlainF ? i : ndim - 1 - i;
      strides[d] = stride;
      stride *= shape[d];
    }
    bytes->resize(n * itemsize);
    std::vector<uint64_t> index(ndim, 0);
    for (uint64_t k = 0; k < n; ++k) {
      uint64_t offset = 0;
      for (size_t d = 0; d < ndim; ++d) offset += index[d] * strides[d];
      encode_element(k, std::span(*bytes).subspan(offset, itemsize));
      for (size_t d = ndim; d-- > 0;) {
        if (++index[d] < shape[d]) break;
        index[d] = 0;
      }
    }
    if (layout == InputLayout::Memory) {
      MemoryStorage storage(shape, dtype, *bytes, leaf_params(shape, dtype, 0));
      storage.log = log;
      array = new_array(std::move(storage));
    } else {
      Result<Plain> plain =
          plain_storage_from_numpy(ExternalRef(), bytes->data(), shape, strides, dtype, {});
      VOQ_ASSERT(plain.has_value(), "test plain storage");
      array = new_array_plain(*std::move(plain));
    }
  }
};

// Maps a position of the view (in view coordinates) to the input position it
// shows.
using PositionMap = std::function<std::vector<uint64_t>(const std::vector<uint64_t>&)>;

// How the checked read gets its destination.
enum class Destination { None, RowMajor, Reversed };

// Reads `region` of `view` and checks every element against the input
// element `map` names. With a destination the read goes into a caller buffer
// of exactly the region's size (dimension order reversed for `Reversed`).
inline void expect_view_region(const ArrayRef& view, const IndexedInput& input,
                               std::span<const Range> region, const PositionMap& map,
                               Destination destination) {
  const size_t ndim = region.size();
  const uint64_t itemsize = input.dtype.itemsize();
  uint64_t count = 1;
  for (const Range& r : region) count *= r.len();

  std::vector<std::byte> dest(count * itemsize, std::byte{0xEE});
  std::optional<StridedBuf> out;
  if (destination != Destination::None) {
    StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(ndim);
    int64_t stride = static_cast<int64_t>(itemsize);
    for (size_t i = 0; i < ndim; ++i) {
      const size_t d = destination == Destination::Reversed ? i : ndim - 1 - i;
      strides[d] = stride;
      stride *= static_cast<int64_t>(region[d].len());
    }
    out = StridedBuf::writable_borrow(dest, strides);
  }
  ReadContext ctx;
  Result<StridedBuf> result = view.read(region, ctx, out ? &*out : nullptr);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  if (count == 0) return;
  if (out) {
    ASSERT_EQ(result->data().data(), out->data().data());
  }

  std::vector<uint64_t> position(ndim);
  std::vector<uint64_t> index(ndim, 0);
  std::vector<std::byte> expected(itemsize);
  for (uint64_t n = 0; n < count; ++n) {
    int64_t offset = 0;
    for (size_t d = 0; d < ndim; ++d) {
      position[d] = region[d].begin + index[d];
      offset += result->strides()[d] * static_cast<int64_t>(index[d]);
    }
    const std::vector<uint64_t> source = map(position);
    uint64_t k = 0;
    for (size_t d = 0; d < source.size(); ++d) k = k * input.shape[d] + source[d];
    encode_element(k, expected);
    ASSERT_GE(offset, 0);
    ASSERT_LE(static_cast<uint64_t>(offset) + itemsize, result->data().size());
    ASSERT_EQ(std::memcmp(result->data().data() + offset, expected.data(), itemsize), 0)
        << "element " << n << " of the region should be input element " << k;
    for (size_t d = ndim; d-- > 0;) {
      if (++index[d] < region[d].len()) break;
      index[d] = 0;
    }
  }
}

// A random region of `shape`, empty ranges included now and then.
inline Region random_region(std::mt19937_64& rng, std::span<const uint64_t> shape) {
  Region region;
  for (uint64_t extent : shape) {
    uint64_t a = std::uniform_int_distribution<uint64_t>(0, extent)(rng);
    uint64_t b = std::uniform_int_distribution<uint64_t>(0, extent)(rng);
    if (a > b) std::swap(a, b);
    region.push_back({a, b});
  }
  return region;
}

inline Region region_of(std::initializer_list<Range> ranges) {
  return Region(ranges);
}

struct ViewCase {
  ArrayRef view;
  PositionMap map;
};
using BuildView = std::function<ViewCase(std::mt19937_64&, const IndexedInput&)>;

// `cases` random inputs (every leaf layout, u64 and the wide dtype, min_ndim
// to max_ndim dimensions of extent 0 to 5), each with the view `build` makes
// of it, read over the whole shape and random regions into every kind of
// destination.
inline void check_random_views(uint64_t seed, int cases, size_t min_ndim, size_t max_ndim,
                               const BuildView& build) {
  std::mt19937_64 rng(seed);
  for (int c = 0; c < cases; ++c) {
    const auto layout = static_cast<InputLayout>(rng() % 3);
    const Dtype dtype = rng() % 4 == 0 ? wide_dtype() : canonical_dtype(ScalarKind::U64);
    std::vector<uint64_t> shape(std::uniform_int_distribution<size_t>(min_ndim, max_ndim)(rng));
    for (uint64_t& extent : shape) extent = rng() % 12 == 0 ? 0 : 1 + rng() % 5;
    const IndexedInput input(shape, layout, dtype);
    const ViewCase view = build(rng, input);
    SCOPED_TRACE(::testing::Message()
                 << "case " << c << " shape " << ::testing::PrintToString(shape));
    for (int r = 0; r < 4; ++r) {
      const Region region =
          r == 0 ? full_region(view.view.shape()) : random_region(rng, view.view.shape());
      for (Destination destination :
           {Destination::None, Destination::RowMajor, Destination::Reversed}) {
        expect_view_region(view.view, input, region.span(), view.map, destination);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace voq::testing
