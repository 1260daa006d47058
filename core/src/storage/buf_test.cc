/*
 * Exercises the strided buffer through its public functions: layout and allocation of output
 * views, checks on a caller's buffer, offsets, writability, block return and strided copies. Most
 * tests build buffers over local arrays or a fresh BufPool and compare pointers, sizes and
 * strides. Internal failures are checked by their exact text, mostly through panic_text. A pool is
 * declared before the buffers drawn from it, so it is destroyed after them.
 */
#include "storage/buf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "panic_testing.h"
#include "util/aligned_alloc.h"
#include "util/iter/strides.h"

namespace voq {
namespace {

using StrideVec = std::vector<int64_t>;

using testing::panic_text;

// Copies the strides into a vector so that they compare directly with an expected list.
StrideVec strides_of(const StridedBuf& buf) {
  return {buf.strides().begin(), buf.strides().end()};
}

// Checks strides, byte size, alignment and allocation together for each case. In the first case
// the strides grow from the last dimension: 8, then 8 * 4 = 32, then 32 * 3 = 96, with 96 * 2 =
// 192 bytes in total.
TEST(OutputViewForRegion, LaysOutAlongTheDimOrder) {
  struct Case {
    std::vector<uint64_t> extents;
    uint16_t itemsize;
    std::vector<uint8_t> order;
    StrideVec strides;
    uint64_t bytes;
  };
  const Case cases[] = {
      {{2, 3, 4}, 8, {0, 1, 2}, {96, 32, 8}, 192},
      {{2, 3, 4}, 8, {2, 0, 1}, {24, 8, 48}, 192},  // dim 1 innermost, dim 2 outermost
      {{5}, 2, {0}, {2}, 10},
      {{}, 8, {}, {}, 8},                        // 0-d: one item
      {{3, 0, 4}, 4, {0, 1, 2}, {0, 16, 4}, 0},  // an empty region asks for 0 bytes
      // Empty, although the other extents' product does not fit in 64 bits.
      {{uint64_t{1} << 40, uint64_t{1} << 40, 0}, 1, {0, 1, 2}, {0, 0, 1}, 0},
  };
  for (const Case& c : cases) {
    // A new recorder and pool for each case, so a block reused from an earlier case can't hide an
    // allocation.
    AllocRecorder recorder;
    BufPool pool;
    StridedBuf buf = output_view_for_region(nullptr, pool, c.extents, c.itemsize, 8, c.order);
    EXPECT_EQ(buf.kind(), StridedBufKind::OwnedPooled);
    EXPECT_EQ(buf.ndim(), c.extents.size());
    EXPECT_EQ(buf.pooled_offset(), 0u);
    EXPECT_EQ(buf.data().size(), c.bytes);
    // The block is expected on a 128-byte boundary although the call asks for an alignment of only
    // 8.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.data().data()) % 128, 0u);
    if (c.bytes == 0) {
      EXPECT_TRUE(recorder.events().empty());
    } else {
      ASSERT_EQ(recorder.events().size(), 1u);
      EXPECT_EQ(recorder.events()[0].size, c.bytes);
    }
    // In the {3, 0, 4} case the running size goes 4, 16, then 16 * 0 = 0, which is why the
    // outermost stride is 0.
    EXPECT_EQ(strides_of(buf), c.strides);
  }
}

// A size can be refused at two points with the same message: in the checked multiplication, or
// when the block is requested. The last case takes the second way, as 2^62 * 2 = 2^63 still fits
// in an unsigned 64-bit value.
TEST(OutputViewForRegion, OversizedRegionIsCapacityOverflow) {
  struct Case {
    std::vector<uint64_t> extents;
    uint16_t itemsize;
    std::vector<uint8_t> order;
  };
  const Case cases[] = {
      {{uint64_t{1} << 32, uint64_t{1} << 32}, 1, {0, 1}},        // the extent product overflows
      {{uint64_t{1} << 31, uint64_t{1} << 31, 4}, 2, {0, 1, 2}},  // only with the item size
      {{uint64_t{1} << 62, 2}, 1, {0, 1}},  // fits in 64 bits, above 2^63 - 128
  };
  for (const Case& c : cases) {
    AllocRecorder recorder;
    BufPool pool;
    EXPECT_EQ(panic_text([&] {
                output_view_for_region(nullptr, pool, c.extents, c.itemsize, 1, c.order);
              }),
              "capacity overflow");
    // The refusal has to come before any memory is requested.
    EXPECT_TRUE(recorder.events().empty());
  }
}

// The first two orders have the right length but fail inside the loop, {0, 3} because 3 is out of
// range and {1, 1} on the repeat. The other two fail the length comparison.
TEST(OutputViewForRegion, DimOrderMustBeAPermutation) {
  const std::vector<std::vector<uint8_t>> orders = {{0, 3}, {1, 1}, {0}, {0, 1, 2}};
  for (const auto& order : orders) {
    BufPool pool;
    const std::vector<uint64_t> extents = {2, 3};
    EXPECT_EQ(panic_text([&] { output_view_for_region(nullptr, pool, extents, 4, 4, order); }),
              "assertion failed: dim order is a permutation of the dimensions");
    // The block taken for the view went back to the pool.
    ASSERT_EQ(pool.small_list().size(), 1u);
    // The size follows from the extents and item size alone, 2 * 3 * 4 = 24, so it is the same for
    // every bad order.
    EXPECT_EQ(pool.small_list()[0].capacity, 24u);
  }
}

// A pooled view for these extents and this order would have strides {4, 8} and 24 bytes. Seeing
// {4, 16} and 64 bytes shows that both come from the caller's buffer.
TEST(OutputViewForRegion, CallerBufferIsBorrowedUnchanged) {
  BufPool pool;
  std::array<std::byte, 64> storage{};
  StridedBuf out = StridedBuf::writable_borrow(storage, StrideVec{4, 16});
  const std::vector<uint64_t> extents = {2, 3};
  const std::vector<uint8_t> order = {1, 0};
  StridedBuf view = output_view_for_region(&out, pool, extents, 4, 4, order);
  EXPECT_EQ(view.kind(), StridedBufKind::WritableBorrow);
  EXPECT_EQ(view.data().data(), storage.data());
  EXPECT_EQ(view.data().size(), storage.size());
  EXPECT_EQ(strides_of(view), (StrideVec{4, 16}));
  // Borrowing must not take a block from the pool.
  EXPECT_EQ(pool.outstanding(), 0u);

  StridedBuf read_only = StridedBuf::read_only_view(storage, StrideVec{4, 16});
  EXPECT_EQ(panic_text([&] { output_view_for_region(&read_only, pool, extents, 4, 4, order); }),
            "data_mut on a read-only StridedBuf view");
}

// ro2 breaks both rules, a wrong stride count and no write access, and the expected message fixes
// which one is reported first.
TEST(CheckOutBuffer, CountThenWritability) {
  std::array<std::byte, 16> storage{};
  BufPool pool;
  StridedBuf ro2 = StridedBuf::read_only_view(storage, StrideVec{8, 4});
  StridedBuf ro3 = StridedBuf::read_only_view(storage, StrideVec{8, 4, 1});
  StridedBuf borrow3 = StridedBuf::writable_borrow(storage, StrideVec{8, 4, 1});
  StridedBuf pooled3 = StridedBuf::owned_pooled(buf_pool_get(pool, 16, 1), 0, StrideVec{8, 4, 1});
  struct Case {
    const StridedBuf* out;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {nullptr, nullptr},
      {&ro2, "out buffer has 2 strides but array has 3 dimensions"},
      {&ro3, "out buffer must be a writable destination, not a read-only view"},
      {&borrow3, nullptr},
      {&pooled3, nullptr},
  };
  for (const Case& c : cases) {
    Status status = check_out_buffer(c.out, 3);
    if (c.message == nullptr) {
      EXPECT_TRUE(status.has_value());
    } else {
      ASSERT_FALSE(status.has_value()) << c.message;
      EXPECT_EQ(status.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(status.error().message(), c.message);
    }
  }
}

// Views and borrows check an offset at once, whereas a pooled buffer accepts it and checks on the
// next access, so the two are tested differently.
TEST(StridedBuf, OffsetByMovesTheStartAndKeepsStrides) {
  std::array<std::byte, 10> storage{};
  StridedBuf view = StridedBuf::read_only_view(storage, StrideVec{2});
  view.offset_by(4);
  EXPECT_EQ(view.data().data(), storage.data() + 4);
  EXPECT_EQ(view.data().size(), 6u);
  EXPECT_EQ(strides_of(view), StrideVec{2});
  // One byte more than the 6 that remain. The failed call leaves the view unchanged, so the
  // advance by 6 below still succeeds and ends exactly at the end.
  EXPECT_EQ(panic_text([&] { view.offset_by(7); }), "assertion failed: n <= len");
  view.offset_by(6);
  EXPECT_TRUE(view.data().empty());

  StridedBuf borrow = StridedBuf::writable_borrow(storage, StrideVec{2});
  borrow.offset_by(4);
  EXPECT_EQ(borrow.data_mut().data(), storage.data() + 4);
  EXPECT_EQ(borrow.data_mut().size(), 6u);

  BufPool pool;
  // 3 * 4 items of 2 bytes make a 24-byte block with strides {8, 2}.
  StridedBuf pooled = output_view_for_region(nullptr, pool, std::vector<uint64_t>{3, 4}, 2, 2,
                                             std::vector<uint8_t>{0, 1});
  const std::byte* start = pooled.data().data();
  pooled.offset_by(4);
  EXPECT_EQ(pooled.pooled_offset(), 4u);
  EXPECT_EQ(strides_of(pooled), (StrideVec{8, 2}));
  EXPECT_EQ(pooled.data().data(), start + 4);
  // 24 bytes less the offset of 4.
  EXPECT_EQ(pooled.data_mut().size(), 20u);
  // Past the block: refused when the bytes are next accessed.
  pooled.offset_by(21);
  // The offset is now 4 + 21 = 25, one past the capacity of 24.
  EXPECT_EQ(panic_text([&] { pooled.data(); }), "assertion failed: offset <= capacity");
  // 25 + UINT64_MAX wraps to 24, which the capacity check would accept, so the addition itself has
  // to detect the overflow.
  EXPECT_EQ(panic_text([&] { pooled.offset_by(UINT64_MAX); }),
            "assertion failed: offset <= capacity");
}

TEST(StridedBuf, WritableBytesByKind) {
  std::array<std::byte, 8> storage{};
  StridedBuf view = StridedBuf::read_only_view(storage, StrideVec{});
  EXPECT_TRUE(view.is_read_only());
  EXPECT_FALSE(view.try_data_mut().has_value());
  EXPECT_EQ(panic_text([&] { view.data_mut(); }), "data_mut on a read-only StridedBuf view");
  EXPECT_EQ(view.data().data(), storage.data());

  StridedBuf borrow = StridedBuf::writable_borrow(storage, StrideVec{});
  ASSERT_TRUE(borrow.try_data_mut().has_value());
  EXPECT_EQ(borrow.try_data_mut()->data(), storage.data());

  // Nine strides are more than a StrideList can hold, and the failure comes from constructing the
  // buffer, before any access.
  std::vector<int64_t> nine(9, 1);
  EXPECT_EQ(panic_text([&] { StridedBuf::read_only_view(storage, nine); }),
            "assertion failed: ndim <= NDIM_MAX");
}

// Follows one block through a move, a release and a reuse.
TEST(StridedBuf, DestroyedPooledBufferReturnsItsBlockNext) {
  BufPool pool;
  const std::vector<uint64_t> extents = {4, 4};
  const std::vector<uint8_t> order = {0, 1};
  const std::byte* first;
  {
    std::optional<StridedBuf> buf = output_view_for_region(nullptr, pool, extents, 8, 8, order);
    StridedBuf moved = std::move(*buf);  // one owner; released once
    first = moved.data().data();
    // Destroys the moved-from buffer. The count stays at 1 because the block now belongs to moved.
    buf.reset();
    EXPECT_EQ(pool.outstanding(), 1u);
  }
  EXPECT_EQ(pool.outstanding(), 0u);
  ASSERT_EQ(pool.small_list().size(), 1u);
  // A request for 16 bytes is served by the returned block, so its capacity is still 4 * 4 * 8 =
  // 128.
  PooledBuf next = buf_pool_get(pool, 16, 8);
  EXPECT_EQ(next.data(), first);
  EXPECT_EQ(next.capacity(), 128u);
}

// The span points into the vector, so the vector must not reallocate while the span is in use.
std::span<std::byte> u8_bytes(std::vector<uint8_t>& v) {
  return std::as_writable_bytes(std::span(v));
}

TEST(StridedBufCopyFrom, CopiesAndFillsIntoTheBufferStrides) {
  const Dtype& i16 = canonical_dtype(ScalarKind::I16);
  // A 2 x 3 source reversed in both dimensions, starting at its last element.
  std::vector<uint8_t> src(12);
  std::iota(src.begin(), src.end(), 0);
  std::vector<uint8_t> out(12, 0xEE);
  StridedBuf dst = StridedBuf::writable_borrow(u8_bytes(out), Strides{6, 2});
  // Element (0, 0) is at bytes 10 and 11, and the negative strides walk back from there: element
  // (1, 2) is at 10 - 6 - 4 = 0. Each item keeps its own byte order.
  strided_buf_copy_from(dst, u8_bytes(src).subspan(10), Strides{-6, -2}, Dims{2, 3}, i16);
  EXPECT_EQ(out, (std::vector<uint8_t>{10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1}));

  // One value with every source stride 0, into a column-major buffer.
  std::vector<uint8_t> value{0x34, 0x12};
  std::fill(out.begin(), out.end(), 0xEE);
  // The assignment yields dst itself, so the copy writes through the new column-major strides and
  // dst keeps them for the empty copy below.
  strided_buf_copy_from(dst = StridedBuf::writable_borrow(u8_bytes(out), Strides{2, 4}),
                        u8_bytes(value), Strides{0, 0}, Dims{2, 3}, i16);
  for (size_t i = 0; i < out.size(); i += 2) EXPECT_TRUE(out[i] == 0x34 && out[i + 1] == 0x12);

  // An empty region copies nothing; a read-only destination fails even then.
  std::fill(out.begin(), out.end(), 0xEE);
  strided_buf_copy_from(dst, u8_bytes(src), Strides{6, 2}, Dims{0, 3}, i16);
  // All 12 bytes still hold the fill value, so nothing was written.
  EXPECT_EQ(std::count(out.begin(), out.end(), 0xEE), 12);
  StridedBuf view = StridedBuf::read_only_view(u8_bytes(out), Strides{6, 2});
  try {
    strided_buf_copy_from(view, u8_bytes(src), Strides{6, 2}, Dims{0, 3}, i16);
    ADD_FAILURE() << "expected an internal error";
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "data_mut on a read-only StridedBuf view");
  }
}

}  // namespace
}  // namespace voq
