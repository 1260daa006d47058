/*
 * Checks how Plain turns a byte buffer, a shape and byte strides into a storage: the layout hints
 * it derives, the release of the buffer's owner, the memory range it reports, and its reads. The
 * tests build source bytes, wrap them through make_plain or Plain::create, and compare pointers,
 * lengths and contents with hand-worked expectations. Where the source holds counting values, an
 * element's value is its item position in the buffer, so a wrong offset shows up as a wrong
 * number. The source vector must outlive the storage and its views, because a read without an out
 * buffer points straight into it.
 */
#include "storage/plain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "read_context.h"

namespace voq {
namespace {

using U64s = std::vector<uint64_t>;
using I64s = std::vector<int64_t>;

// Counts how often the storage releases the object it was given.
struct Owner {
  int releases = 0;
  // The reference carries this object's own address, so an Owner must stay in place and outlive
  // the last holder. Each call makes a separate reference that would add its own release, so the
  // tests call it once per Owner.
  ExternalRef ref() {
    return ExternalRef(this, [](void* self) { ++static_cast<Owner*>(self)->releases; });
  }
};

template <class T>
std::vector<std::byte> bytes_of(const std::vector<T>& values) {
  std::vector<std::byte> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// The bytes of `n` int32 items holding 0, 1, 2, ...
std::vector<std::byte> counting_i32_bytes(size_t n) {
  std::vector<int32_t> values(n);
  std::iota(values.begin(), values.end(), 0);
  return bytes_of(values);
}

// The division drops trailing bytes that do not fill a whole T. Copying also avoids reading a T
// through a byte pointer that may not be aligned for it.
template <class T>
std::vector<T> values_of(std::span<const std::byte> bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// Passes an empty ExternalRef, so the caller alone must keep `data` alive while the Plain or a
// view of it is in use. A failure throws because the gtest ASSERT macros need a function returning
// void; gtest reports the exception as a failed test.
Plain make_plain(const std::vector<std::byte>& data, const U64s& shape, const U64s& strides,
                 ScalarKind kind, ArrayParams params = {}) {
  auto plain = Plain::create(ExternalRef(), data.data(), shape, strides, canonical_dtype(kind),
                             std::move(params));
  if (!plain.has_value()) throw std::runtime_error(plain.error().message());
  return *std::move(plain);
}

Region region_of(std::initializer_list<Range> ranges) {
  return Region(ranges);
}

// The expected order lists dimension numbers from outermost to innermost: stride 0 leads, then
// larger strides come before smaller ones, and ties go to the lower dimension number.
TEST(Plain, DimensionOrderFollowsStrides) {
  struct Case {
    U64s shape, strides;
    std::vector<uint8_t> order;
  };
  // In {3, 1, 4} with strides {8, 24, 24}, dimensions 1 and 2 tie at 24 and go by number, then 0
  // follows with 8. In {2, 0, 2, 2} the extent-0 dimension 1 is expected first despite its stride
  // of 8, then dimension 3 with 16, then 0 and 2, which tie at 8.
  const std::vector<Case> cases = {
      {{3, 4}, {32, 8}, {0, 1}},                    // row-major
      {{3, 4}, {8, 24}, {1, 0}},                    // column-major
      {{5, 4}, {0, 8}, {0, 1}},                     // broadcast rows lead
      {{3, 1, 4}, {8, 24, 24}, {1, 2, 0}},          // extent 1 placed by number
      {{4, 2, 3}, {8, 0, 0}, {1, 2, 0}},            // broadcasts lead in dimension order
      {{2, 0, 2, 2}, {8, 8, 8, 16}, {1, 3, 0, 2}},  // equal strides keep dimension order
      {{}, {}, {}},
  };
  // The farthest-reaching case, row-major (3, 4), addresses 2 * 32 + 3 * 8 + 8 = 96 bytes, so this
  // buffer covers the whole table.
  const std::vector<std::byte> data(512);
  for (const Case& c : cases) {
    const Plain plain = make_plain(data, c.shape, c.strides, ScalarKind::F64);
    const StorageParamsView params = plain.params();
    EXPECT_EQ(params.flags, STORAGE_FLAG_IN_MEMORY);
    EXPECT_TRUE(std::ranges::equal(params.hint.dim_order.span(), c.order))
        << "shape " << c.shape.size();
    EXPECT_EQ(params.hint.weight_order, params.hint.dim_order);

    // Everything else is the plain resolution with no dimension pinned.
    ArrayParams unpinned;
    // make_plain was given default params. Spelling out a block shape of ones with no dimension
    // fixed must lead to the same resolution, which ties the defaults applied in create to this
    // explicit form.
    unpinned.block_shape_fixed_dims = Bitmap::filled(static_cast<uint8_t>(c.shape.size()), false);
    unpinned.block_shape = BlockShape::with_len(c.shape.size());
    std::ranges::fill(*unpinned.block_shape, 1u);
    auto expected = resolve_leaf_params(unpinned, c.shape, canonical_dtype(ScalarKind::F64), 2);
    ASSERT_TRUE(expected.has_value());
    // The two orders are the part that depends on the strides. Overwriting them with the
    // resolver's own lets one comparison cover the rest of the hint.
    LayoutHint hint = params.hint;
    hint.dim_order = expected->hint.dim_order;
    hint.weight_order = expected->hint.weight_order;
    EXPECT_EQ(hint, expected->hint);
    EXPECT_EQ(hint.total_weight, 1.0f);
  }
}

// A buffer that is not row-major is cut along its own memory order: its block
// shape is that of the row-major buffer holding the same memory (the
// transposed shape), transposed back. A dimension that repeats one element
// (stride 0) keeps its place.
TEST(Plain, BlockShapeFollowsTheMemoryOrder) {
  // memory_order[i] is the dimension found at position i of the memory, outermost first. In the
  // third case the strides are 64, 1024 and 8, so dimension 1 is outermost, then 0, then 2, which
  // turns the shape (16, 512, 8) into the memory shape (512, 16, 8).
  struct Case {
    U64s shape, strides;
    U64s memory_shape;  // the shape in memory order
    std::vector<uint8_t> memory_order;
  };
  const std::vector<Case> cases = {
      {{4096, 64}, {8, 4096 * 8}, {64, 4096}, {1, 0}},  // column-major
      {{4096, 64}, {8, 0}, {4096, 64}, {0, 1}},         // a broadcast row
      {{16, 512, 8}, {8 * 8, 8 * 8 * 16, 8}, {512, 16, 8}, {1, 0, 2}},
  };
  // The column-major case needs exactly this much: 4095 * 8 + 63 * 32768 + 8 = 2097152 bytes.
  const std::vector<std::byte> data(8 * 4096 * 64);
  for (const Case& c : cases) {
    const Plain plain = make_plain(data, c.shape, c.strides, ScalarKind::F64);
    auto row_major = resolve_leaf_params({}, c.memory_shape, canonical_dtype(ScalarKind::F64), 2);
    ASSERT_TRUE(row_major.has_value());
    BlockShape expected = BlockShape::with_len(c.shape.size());
    // Undoes the transposition: the block extent at memory position i belongs to dimension
    // memory_order[i]. For the order {1, 0, 2}, the extent chosen for 512 goes to dimension 1 and
    // the one for 16 to dimension 0.
    for (size_t i = 0; i < c.shape.size(); ++i) {
      expected[c.memory_order[i]] = row_major->hint.block_shape[i];
    }
    EXPECT_EQ(plain.params().hint.block_shape, expected) << "shape " << c.shape[1];
  }
}

// A block shape alone is a suggestion: fixed_dims decides which of its extents are binding, and
// without it the hint reports none as fixed.
TEST(Plain, GivenBlockShapeStaysUnpinned) {
  const std::vector<std::byte> data(8 * 64);
  ArrayParams params;
  params.block_shape = BlockShape{2, 2};
  const Plain plain = make_plain(data, {8, 8}, {64, 8}, ScalarKind::F64, params);
  EXPECT_EQ(plain.params().hint.fixed_dims, Bitmap::filled(2, false));

  // Bit i of the mask stands for dimension i, so 0b01 of length 2 fixes dimension 0 and leaves
  // dimension 1 open. The block shape {2, 2} is still set here because make_plain took its own
  // copy of params.
  params.block_shape_fixed_dims = Bitmap(0b01, 2);
  const Plain pinned = make_plain(data, {8, 8}, {64, 8}, ScalarKind::F64, params);
  EXPECT_EQ(pinned.params().hint.fixed_dims, Bitmap(0b01, 2));
  EXPECT_EQ(pinned.params().hint.block_shape[0], 2u);
}

// Each case breaks one precondition of create and expects that check's kind and exact message, so
// rewording an error means changing this table too.
TEST(Plain, ConstructionErrorsReleaseTheOwner) {
  // The last two arguments are the item size 0 and the alignment 1. Such a dtype can be made by
  // itself; it is Plain that refuses it.
  auto made_empty = make_struct_dtype({}, {}, 0, 1);  // a record without fields
  ASSERT_TRUE(made_empty.has_value());
  const Dtype empty_item = *made_empty;
  ArrayParams bad_block;
  bad_block.block_shape = BlockShape{1, 2, 3};
  struct Case {
    U64s shape, strides;
    Dtype dtype;
    ArrayParams params;
    ErrorKind kind;
    std::string message;
  };
  const Dtype f32 = canonical_dtype(ScalarKind::F32);
  // The stride 1 << 63 is one more than the largest int64_t, and Plain keeps its strides as signed
  // 64-bit values. The last case gives a block shape of three extents to a two-dimensional array,
  // so it passes the stride checks and fails on the params.
  const std::vector<Case> cases = {
      {U64s(9, 1),
       U64s(9, 4),
       f32,
       {},
       ErrorKind::TooManyDimensions,
       "Too many dimensions: 9 (max=8)"},
      {{2, 3},
       {12},
       f32,
       {},
       ErrorKind::InvalidArgument,
       "Strides length 1 does not match number of dimensions 2"},
      {{2},
       {uint64_t{1} << 63},
       f32,
       {},
       ErrorKind::InvalidArgument,
       "Stride 9223372036854775808 of dimension 0 is too large"},
      {{2},
       {0},
       empty_item,
       {},
       ErrorKind::UnsupportedDtype,
       "arrays of a zero-sized dtype are not supported: " + dtype_to_string(empty_item)},
      {{2, 3},
       {12, 4},
       f32,
       bad_block,
       ErrorKind::InvalidArgument,
       "ndim does not match block_shape length: expected 2, got 3"},
  };
  const std::vector<std::byte> data(64);
  for (const Case& c : cases) {
    Owner owner;
    auto plain = Plain::create(owner.ref(), data.data(), c.shape, c.strides, c.dtype, c.params);
    ASSERT_FALSE(plain.has_value()) << c.message;
    EXPECT_EQ(plain.error().kind(), c.kind);
    EXPECT_EQ(plain.error().message(), c.message);
    // The failed result is still in scope here, so a count of 1 means the reference was released
    // during the call and is not held by the error.
    EXPECT_EQ(owner.releases, 1) << c.message;
  }
}

// The reference moves from the Plain into the array, and copies of the handle share it. The inner
// scope ends both handles while the moved-from `plain` lives on, so the final count also shows
// that the moved-from object neither keeps nor releases the reference again.
TEST(Plain, OwnerReleasedOnceWithTheLastHandle) {
  Owner owner;
  const std::vector<std::byte> data(24);
  auto plain = Plain::create(owner.ref(), data.data(), U64s{2, 3}, U64s{12, 4},
                             canonical_dtype(ScalarKind::I32), {});
  ASSERT_TRUE(plain.has_value());
  {
    ArrayRef array = new_array(*std::move(plain));
    ArrayRef copy = array;
    EXPECT_EQ(owner.releases, 0);
    EXPECT_EQ(array.meta().params.flags, STORAGE_FLAG_IN_MEMORY);
    EXPECT_EQ(array.meta().dtype, canonical_dtype(ScalarKind::I32));
    EXPECT_EQ(array.meta().shape, (Dims{2, 3}));
    EXPECT_EQ(array.as_storage().describe().name, "Plain");
    EXPECT_TRUE(array.as_storage().describe().inputs.empty());
    // A leaf over plain memory has no encoded blocks to hand out.
    EXPECT_FALSE(array.encoded_blocks().has_value());
  }
  EXPECT_EQ(owner.releases, 1);
}

// The aliasing test of writes into caller memory asks the chain for the
// memory it reads: the leaf over the buffer answers with the bytes its shape
// and strides address, through its handle too; no other storage answers.
TEST(Plain, MemoryRangeCoversTheAddressedBytes) {
  const std::vector<std::byte> data = counting_i32_bytes(24);
  // The length runs from the first element to the end of the last: the sum of (extent - 1) *
  // stride, plus the item size. For shape (2, 3) with strides {48, 8} that is 48 + 16 + 4 = 68
  // bytes, gaps included; for (3, 2) with {4, 0} it is 8 + 0 + 4 = 12.
  struct Case {
    U64s shape, strides;
    size_t length;  // from data.data(); 0: none
  };
  for (const Case& c : std::vector<Case>{
           {{}, {}, 4},            // 0-d: one element
           {{2, 3}, {12, 4}, 24},  // contiguous
           {{2, 3}, {48, 8}, 68},  // every other item of every other row
           {{3, 2}, {4, 0}, 12},   // a broadcast dimension
           {{2, 0}, {12, 4}, 0},   // empty: addresses nothing
       }) {
    const ArrayRef array = new_array(make_plain(data, c.shape, c.strides, ScalarKind::I32));
    const std::optional<std::span<const std::byte>> range = array.memory_range();
    // An empty array reports no range at all rather than a span of length 0, so callers must test
    // the optional before using it.
    if (c.length == 0) {
      EXPECT_FALSE(range.has_value());
      continue;
    }
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(range->data(), data.data());
    EXPECT_EQ(range->size(), c.length);
    EXPECT_EQ(array.as_storage().memory_range()->size(), c.length);
  }
}

TEST(Plain, ReadWithoutOutIsAViewOfTheRegion) {
  const std::vector<std::byte> data = counting_i32_bytes(12);
  ReadContext ctx;
  // offset and length are in bytes. The offset is the sum of begin * stride, and the length spans
  // the region's first to last element. For the first case that gives 16 + 4 = 20 and 16 + 2 * 4 +
  // 4 = 28.
  struct Case {
    U64s shape, strides;
    Region region;
    ptrdiff_t offset;
    size_t length;
  };
  const std::vector<Case> cases = {
      // Rows 1..3, columns 1..4 of a row-major (3, 4): from element 5 to 11.
      {{3, 4}, {16, 4}, region_of({{1, 3}, {1, 4}}), 20, 28},
      // Its column-major twin: from element 1 * 1 + 1 * 3 = 4 to 11.
      {{3, 4}, {4, 12}, region_of({{1, 3}, {1, 4}}), 16, 32},
      // Broadcast rows: the window is one row's part.
      {{5, 4}, {0, 4}, region_of({{0, 5}, {2, 4}}), 8, 8},
      // An empty dimension: no bytes, at the data address.
      {{3, 4}, {16, 4}, region_of({{1, 3}, {2, 2}}), 0, 0},
      {{}, {}, Region{}, 0, 4},
  };
  for (const Case& c : cases) {
    const Plain plain = make_plain(data, c.shape, c.strides, ScalarKind::I32);
    auto view = plain.read(c.region, ctx, nullptr);
    ASSERT_TRUE(view.has_value()) << view.error().message();
    EXPECT_TRUE(view->is_read_only());
    EXPECT_EQ(view->data().data(), data.data() + c.offset);
    EXPECT_EQ(view->data().size(), c.length);
    // A region changes the start and the length but not the strides, which also holds for the
    // broadcast and the empty case. They are converted because a view keeps signed strides while
    // create takes unsigned ones.
    const I64s strides(c.strides.begin(), c.strides.end());
    EXPECT_TRUE(std::ranges::equal(view->strides().span(), strides));
  }
}

TEST(Plain, ReadIntoOutCopiesTheRegion) {
  const std::vector<std::byte> data = counting_i32_bytes(12);
  ReadContext ctx;
  // expected also sets the size of the out buffer, so a trailing or inner -1 marks an item the
  // read must leave alone.
  struct Case {
    U64s shape, strides;
    Region region;
    I64s out_strides;
    std::vector<int32_t> expected;  // the out buffer afterwards, -1 = untouched
  };
  // In the column-major case element (r, c) holds r + 3 * c, so walking rows first gives 0, 3, 1,
  // 4, 2, 5. In the broadcast case out strides {4, 16} put item (r, c) at position r + 4 * c:
  // column 0 fills 0 to 2, position 3 is the gap, and column 1 fills 4 to 6.
  const std::vector<Case> cases = {
      {{3, 4}, {16, 4}, region_of({{1, 3}, {1, 3}}), {8, 4}, {5, 6, 9, 10}},
      // Column-major source into row-major out.
      {{3, 4}, {4, 12}, region_of({{0, 3}, {0, 2}}), {8, 4}, {0, 3, 1, 4, 2, 5}},
      // A broadcast source repeats its row; out is column-major with a gap.
      {{3, 2}, {0, 4}, region_of({{0, 3}, {0, 2}}), {4, 16}, {0, 0, 0, -1, 1, 1, 1}},
      {{3, 4}, {16, 4}, region_of({{0, 3}, {4, 4}}), {4, 4}, {-1, -1}},
      {{}, {}, Region{}, {}, {0, -1}},
  };
  for (const Case& c : cases) {
    const Plain plain = make_plain(data, c.shape, c.strides, ScalarKind::I32);
    std::vector<int32_t> out_values(c.expected.size(), -1);
    std::vector<std::byte> out_bytes = bytes_of(out_values);
    StridedBuf out = StridedBuf::writable_borrow(out_bytes, c.out_strides);
    auto result = plain.read(c.region, ctx, &out);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // The result must be a borrow of the caller's own memory with the caller's strides, not a new
    // buffer.
    EXPECT_EQ(result->kind(), StridedBufKind::WritableBorrow);
    EXPECT_EQ(result->data().data(), out_bytes.data());
    EXPECT_TRUE(std::ranges::equal(result->strides().span(), c.out_strides));
    EXPECT_EQ(values_of<int32_t>(out_bytes), c.expected);
  }
}

TEST(Plain, StructItemsAreCopiedWhole) {
  // Records {i32, f32, f32} of 12 bytes, held 16 bytes apart in the source.
  std::vector<DtypeField> fields = {{"a", 0, canonical_dtype(ScalarKind::I32)},
                                    {"b", 4, canonical_dtype(ScalarKind::F32)},
                                    {"c", 8, canonical_dtype(ScalarKind::F32)}};
  auto record = make_struct_dtype(std::move(fields), {}, 12, 4);
  ASSERT_TRUE(record.has_value()) << record.error().message();
  // The 64 bytes all get different values, so a shifted or swapped record cannot compare equal by
  // chance.
  std::vector<std::byte> data(4 * 16);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i);
  auto plain = Plain::create(ExternalRef(), data.data(), U64s{2, 2}, U64s{32, 16}, *record, {});
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->dtype(), *record);

  ReadContext ctx;
  // Row 1 starts at byte 32. The window is 16 + 12 = 28 bytes and not 32, since it stops at the
  // end of the last record and leaves out the 4 bytes after it.
  auto view = plain->read(region_of({{1, 2}, {0, 2}}), ctx, nullptr);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->data().data(), data.data() + 32);
  EXPECT_EQ(view->data().size(), 28u);

  // The destination is packed, 12 bytes per record and 24 per row, so record i moves from byte 16
  // * i to byte 12 * i and the source padding is left behind.
  std::vector<std::byte> out_bytes(4 * 12);
  StridedBuf out = StridedBuf::writable_borrow(out_bytes, I64s{24, 12});
  ASSERT_TRUE(plain->read(region_of({{0, 2}, {0, 2}}), ctx, &out).has_value());
  for (size_t item = 0; item < 4; ++item) {
    EXPECT_EQ(std::memcmp(out_bytes.data() + item * 12, data.data() + item * 16, 12), 0) << item;
  }
}

TEST(Plain, ReadErrorsWriteNothing) {
  // The source value 7 shares no byte with the 0xAB filling of the out buffers, so even a partial
  // write before an error would be seen.
  std::vector<int32_t> values(12, 7);
  const std::vector<std::byte> data = bytes_of(values);
  const Plain plain = make_plain(data, {3, 4}, {16, 4}, ScalarKind::I32);
  ReadContext ctx;
  struct Case {
    Region region;
    I64s out_strides;
    size_t out_items;
    bool read_only;
    ErrorKind kind;
    std::string message;
  };
  const Region all = region_of({{0, 3}, {0, 4}});
  // A (3, 4) region with strides {16, 4} needs 2 * 16 + 3 * 4 + 4 = 48 bytes, so 11 items, or 44
  // bytes, are one short. The stride -4 is refused although 48 bytes are there, because it would
  // step to addresses before the start of the buffer.
  const std::vector<Case> cases = {
      {region_of({{0, 3}}),
       {16, 4},
       12,
       false,
       ErrorKind::InvalidIndex,
       "Index has different number of dimensions 1 than shape 2"},
      {region_of({{0, 3}, {2, 5}}),
       {16, 4},
       12,
       false,
       ErrorKind::InvalidIndex,
       "Index range 2..5 out of bounds for shape dimension 1 with size 4"},
      {region_of({{2, 1}, {0, 4}}),
       {16, 4},
       12,
       false,
       ErrorKind::InvalidIndex,
       "Index range 2..1 out of bounds for shape dimension 0 with size 3"},
      {all,
       {4},
       12,
       false,
       ErrorKind::InvalidArgument,
       "out buffer has 1 strides but array has 2 dimensions"},
      {all,
       {16, 4},
       12,
       true,
       ErrorKind::InvalidArgument,
       "out buffer must be a writable destination, not a read-only view"},
      {all,
       {16, 4},
       11,
       false,
       ErrorKind::InvalidArgument,
       "out buffer of 44 bytes does not hold a region of shape [3, 4] with strides [16, 4]"},
      {all,
       {16, -4},
       12,
       false,
       ErrorKind::InvalidArgument,
       "out buffer of 48 bytes does not hold a region of shape [3, 4] with strides [16, -4]"},
  };
  for (const Case& c : cases) {
    std::vector<std::byte> out_bytes(c.out_items * 4, std::byte{0xAB});
    StridedBuf out = c.read_only ? StridedBuf::read_only_view(out_bytes, c.out_strides)
                                 : StridedBuf::writable_borrow(out_bytes, c.out_strides);
    auto result = plain.read(c.region, ctx, &out);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(std::ranges::count(out_bytes, std::byte{0xAB}), ptrdiff_t(out_bytes.size()));
  }
}

}  // namespace
}  // namespace voq
