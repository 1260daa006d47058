/*
 * Compares reads of Scalar with a deliberately simple placement loop. expect_fill runs a read into
 * a buffer of filler bytes, expected_fill places the same item index by index, and the whole
 * buffers must match, so stray writes count as failures too. check_kind applies this to one dtype
 * in several layouts, and the later tests cover the choice between fast fill and strided copy,
 * empty regions, resolved params and errors.
 */
#include "storage/scalar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "read_context.h"

namespace voq {
namespace {

using U64s = std::vector<uint64_t>;
using I64s = std::vector<int64_t>;
using Bytes = std::vector<std::byte>;

template <class T>
Bytes bytes_of(const T& value) {
  Bytes out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

Region region_of(std::initializer_list<Range> ranges) {
  return Region(ranges);
}

// `buffer` with the item at every index of `extents` placed at `start` plus
// index times `strides`: what any read of a scalar into that layout must give.
Bytes expected_fill(Bytes buffer, size_t start, std::span<const uint64_t> extents,
                    std::span<const int64_t> strides, const Bytes& item) {
  // One extent of 0 means there are no elements. The loop below places an item before it tests for
  // the end, so this case has to leave first.
  for (uint64_t extent : extents) {
    if (extent == 0) return buffer;
  }
  std::vector<uint64_t> index(extents.size(), 0);
  while (true) {
    int64_t offset = static_cast<int64_t>(start);
    for (size_t d = 0; d < index.size(); ++d) offset += static_cast<int64_t>(index[d]) * strides[d];
    std::memcpy(buffer.data() + offset, item.data(), item.size());
    // Steps the index like an odometer, last dimension fastest. With extents (2, 3), index (0, 2)
    // resets its last digit and carries to (1, 0); from (1, 2) both digits reset and d reaches 0,
    // which ends the loop. With no dimensions d starts at 0, so exactly one item is placed.
    size_t d = index.size();
    while (d > 0 && ++index[d - 1] == extents[d - 1]) index[--d] = 0;
    if (d == 0) return buffer;
  }
}

// Reads `region` of `scalar` into a buffer of `size` bytes pre-filled with
// 0xEE, the out view starting `start` bytes in; checks the result against
// the naive placement.
template <class S>
void expect_fill(const S& scalar, const Region& region, size_t size, size_t start,
                 const I64s& strides, const Bytes& item) {
  ReadContext ctx;
  Bytes buffer(size, std::byte{0xEE});
  // The view starts `start` bytes into the buffer, so a start that is not a multiple of the item's
  // alignment produces an unaligned destination.
  StridedBuf out = StridedBuf::writable_borrow(std::span(buffer).subspan(start), strides);
  auto result = scalar.read(region, ctx, &out);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->data().data(), buffer.data() + start);
  EXPECT_TRUE(std::ranges::equal(result->strides().span(), strides));
  const Dims extents = region_extents(region);
  EXPECT_EQ(buffer, expected_fill(Bytes(size, std::byte{0xEE}), start, extents, strides, item))
      << "start " << start << ", itemsize " << item.size();
}

// Takes the result by value because the scalar is moved into an array at the end. The storage must
// have shape (2, 3), which the region and the final shape check rely on.
template <ScalarKind K>
void check_kind(Result<Scalar<K>> made, const Bytes& item) {
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const Scalar<K>& scalar = *made;
  const size_t size = item.size();
  EXPECT_EQ(scalar.dtype(), canonical_dtype(K));
  ASSERT_EQ(size, scalar.dtype().itemsize());

  ReadContext ctx;
  const Region region = region_of({{0, 2}, {1, 3}});
  auto view = scalar.read(region, ctx, nullptr);
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->is_read_only());
  EXPECT_TRUE(std::ranges::equal(view->data(), item));
  EXPECT_EQ(view->strides(), (StridedBuf::StrideList{0, 0}));

  const int64_t s = static_cast<int64_t>(size);
  const I64s row_major = {2 * s, s};
  expect_fill(scalar, region, 6 * size, 0, row_major, item);   // fast fill
  // The region holds 2 * 2 items, so the write ends at byte 1 + 4 * size, which fits in 6 * size
  // even for one-byte items. Those have alignment 1, so for them this start still takes the fast
  // fill.
  expect_fill(scalar, region, 6 * size, 1, row_major, item);   // unaligned: strided copy
  expect_fill(scalar, region, 9 * size, 0, {s, 3 * s}, item);  // column-major, gaps

  // `scalar` refers into `made`, so it must not be used after this move.
  ArrayRef array = new_array(*std::move(made));
  EXPECT_EQ(array.use_count(), 1);
  EXPECT_EQ(array.meta().dtype, canonical_dtype(K));
  EXPECT_EQ(array.meta().params.flags, STORAGE_FLAG_IN_MEMORY);
  EXPECT_EQ(array.meta().shape, (Dims{2, 3}));
  EXPECT_EQ(array.as_storage().describe().name, "Scalar");
  EXPECT_TRUE(array.as_storage().describe().inputs.empty());
}

template <ScalarKind K>
void check_kind(scalar_type_t<K> value) {
  check_kind(Scalar<K>::create(value, U64s{2, 3}, {}), bytes_of(value));
}

// Signed values are negative, unsigned ones have the top bit set, and the 64-bit values do not fit
// in 32 bits, so a wrong sign or width changes the bytes being compared.
TEST(Scalar, EveryDtypeReadsAndFillsItsValue) {
  check_kind<ScalarKind::ComplexF64>({1.5, -2.0});
  check_kind<ScalarKind::ComplexF32>({0.5f, 3.0f});
  check_kind<ScalarKind::F16>(f16::from_bits(0x3C01));
  check_kind<ScalarKind::I8>(-5);
  check_kind<ScalarKind::Bool>(true);
  check_kind<ScalarKind::Bool>(false);
  check_kind<ScalarKind::F64>(-0.25);
  check_kind<ScalarKind::F32>(7.5f);
  check_kind<ScalarKind::U8>(200);
  check_kind<ScalarKind::I32>(-70000);
  check_kind<ScalarKind::U32>(0xDEADBEEF);
  check_kind<ScalarKind::I16>(-300);
  check_kind<ScalarKind::U16>(0xBEEF);
  check_kind<ScalarKind::I64>(-(int64_t{1} << 40));
  check_kind<ScalarKind::U64>(~uint64_t{0} - 1);
  // A true bool is the byte 1.
  check_kind(Scalar<ScalarKind::Bool>::create(true, U64s{2, 3}, {}), Bytes{std::byte{1}});
}

TEST(Scalar, FastFillAndStridedCopyAgree) {
  const U64s shape = {5, 1, 4};
  // The region has extents (3, 1, 4), that is 12 items, and its middle extent of 1 gives a stride
  // that does not affect where items land.
  const Region region = region_of({{1, 4}, {0, 1}, {0, 4}});
  auto wide = Scalar<ScalarKind::ComplexF64>::create({-1.0, 0.125}, shape, {});
  auto narrow = Scalar<ScalarKind::U16>::create(0x1234, shape, {});
  ASSERT_TRUE(wide.has_value() && narrow.has_value());
  // s is the item size and also picks the scalar: 16 for the complex value, 2 for the uint16_t.
  for (int64_t s : {16, 2}) {
    const Bytes item = s == 16 ? bytes_of(c128{-1.0, 0.125}) : bytes_of(uint16_t{0x1234});
    auto fill = [&](size_t size, size_t start, const I64s& strides) {
      if (s == 16) {
        expect_fill(*wide, region, size, start, strides, item);
      } else {
        expect_fill(*narrow, region, size, start, strides, item);
      }
    };
    const size_t n = 12 * static_cast<size_t>(s);
    fill(n, 0, {4 * s, 4 * s, s});          // row-major and aligned: the fast fill
    // An offset of 8 keeps both types aligned, since Scalar requires an alignment of at most 8 for
    // its value type.
    fill(n + 8, 8, {4 * s, 4 * s, s});      // aligned at an offset: still fast
    fill(n + 1, 1, {4 * s, 4 * s, s});      // unaligned
    // The middle index stays 0, so the stride 999 moves nothing and the bytes equal the row-major
    // result. read compares that stride as well, so this layout goes through the strided copy.
    fill(n, 0, {4 * s, 999, s});            // differs only on the extent-1 dimension
    fill(2 * n, 0, {8 * s, 4 * s, 2 * s});  // gaps stay untouched
    // The last item ends at 2 * s + 3 * 3 * s + s = 12 * s, which uses the buffer exactly.
    fill(n, 0, {s, 7, 3 * s});              // column-major
  }
}

TEST(Scalar, ZeroDimensionalAndEmptyRegions) {
  auto point = Scalar<ScalarKind::I32>::create(42, U64s{}, {});
  ASSERT_TRUE(point.has_value());
  ReadContext ctx;
  auto view = point->read(Region{}, ctx, nullptr);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->ndim(), 0u);
  EXPECT_TRUE(std::ranges::equal(view->data(), bytes_of(int32_t{42})));
  // The single item goes to bytes 4 to 7 of 12, leaving filler on both sides to reveal a write
  // that is too wide or misplaced.
  expect_fill(*point, Region{}, 12, 4, {}, bytes_of(int32_t{42}));

  auto grid = Scalar<ScalarKind::F64>::create(1.0, U64s{3, 4}, {});
  ASSERT_TRUE(grid.has_value());
  const Region empty = region_of({{1, 3}, {2, 2}});
  auto empty_view = grid->read(empty, ctx, nullptr);
  ASSERT_TRUE(empty_view.has_value());
  EXPECT_EQ(empty_view->strides(), (StridedBuf::StrideList{0, 0}));
  // Nothing is written, and a zero-length out is no error.
  expect_fill(*grid, empty, 16, 0, {16, 8}, bytes_of(1.0));
  expect_fill(*grid, empty, 0, 0, {16, 8}, bytes_of(1.0));
}

// Default params must resolve like an explicit block shape of ones with no dimension fixed. The
// weight is the one hint value that differs from the resolver's, so it is set to 0 in the expected
// hint before the comparison.
TEST(Scalar, ParamsAreTheLeafResolutionWithoutWeight) {
  for (const U64s& shape : {U64s{}, U64s{7}, U64s{100, 3, 50}}) {
    auto scalar = Scalar<ScalarKind::F32>::create(1.0f, shape, {});
    ASSERT_TRUE(scalar.has_value());
    ArrayParams unpinned;
    unpinned.block_shape_fixed_dims = Bitmap::filled(static_cast<uint8_t>(shape.size()), false);
    unpinned.block_shape = BlockShape::with_len(shape.size());
    std::ranges::fill(*unpinned.block_shape, 1u);
    auto expected = resolve_leaf_params(unpinned, shape, canonical_dtype(ScalarKind::F32), 2);
    ASSERT_TRUE(expected.has_value());
    LayoutHint hint = expected->hint;
    hint.total_weight = 0.0f;
    const StorageParamsView params = scalar->params();
    EXPECT_EQ(params.hint, hint);
    EXPECT_EQ(params.flags, STORAGE_FLAG_IN_MEMORY);
    EXPECT_EQ(params.shared->block_size, expected->shared->block_size);
    EXPECT_EQ(params.shared->read_size, expected->shared->read_size);
  }
}

TEST(Scalar, ConstructionAndReadErrors) {
  auto deep = Scalar<ScalarKind::U8>::create(1, U64s(9, 2), {});
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind(), ErrorKind::TooManyDimensions);
  EXPECT_EQ(deep.error().message(), "Too many dimensions: 9 (max=8)");

  // The extent 0 is rejected here while its dimension is fixed, and the message names both the
  // block shape and the array shape.
  ArrayParams pinned;
  pinned.block_shape = BlockShape{0};
  pinned.block_shape_fixed_dims = Bitmap::filled(1, true);
  auto bad = Scalar<ScalarKind::U8>::create(1, U64s{4}, pinned);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "block_shape [0] is invalid for array shape [4]");

  auto scalar = Scalar<ScalarKind::U16>::create(9, U64s{3, 4}, {});
  ASSERT_TRUE(scalar.has_value());
  ReadContext ctx;
  struct Case {
    Region region;
    I64s strides;
    size_t size;
    std::string message;
  };
  // Strides {8, 2} need 2 * 8 + 3 * 2 + 2 = 24 bytes, so 23 is one short. With strides {8, 0} the
  // columns overlap, but the last row still ends at 2 * 8 + 2 = 18, past the 16 bytes given.
  const std::vector<Case> cases = {
      {region_of({{0, 3}}), {2}, 24, "Index has different number of dimensions 1 than shape 2"},
      {region_of({{0, 4}, {0, 4}}),
       {8, 2},
       24,
       "Index range 0..4 out of bounds for shape dimension 0 with size 3"},
      {region_of({{0, 3}, {0, 4}}), {2}, 24, "out buffer has 1 strides but array has 2 dimensions"},
      {region_of({{0, 3}, {0, 4}}),
       {8, 2},
       23,
       "out buffer of 23 bytes does not hold a region of shape [3, 4] with strides [8, 2]"},
      {region_of({{0, 3}, {0, 4}}),
       {8, 0},
       16,
       "out buffer of 16 bytes does not hold a region of shape [3, 4] with strides [8, 0]"},
  };
  for (const Case& c : cases) {
    Bytes buffer(c.size, std::byte{0xEE});
    StridedBuf out = StridedBuf::writable_borrow(buffer, c.strides);
    auto result = scalar->read(c.region, ctx, &out);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(buffer, Bytes(c.size, std::byte{0xEE}));
  }
  Bytes buffer(24);
  StridedBuf read_only = StridedBuf::read_only_view(buffer, I64s{8, 2});
  auto refused = scalar->read(region_of({{0, 3}, {0, 4}}), ctx, &read_only);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "out buffer must be a writable destination, not a read-only view");
}

// A shape without dimensions has no zero extent, so a 0-d region counts as one element and is
// written rather than skipped as empty.
TEST(Scalar, DimsAnyZero) {
  EXPECT_TRUE(dims_any_zero(U64s{3, 0, 2}));
  EXPECT_FALSE(dims_any_zero(U64s{}));
  EXPECT_FALSE(dims_any_zero(U64s{3, 1, 2}));
}

}  // namespace
}  // namespace voq
