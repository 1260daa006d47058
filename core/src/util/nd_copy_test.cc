/*
 * Tests region copies and element fills against plain one-element-at-a-time versions. A table pins
 * down which kernel is chosen; the copy tests then build strided buffers, run nd_copy, and replay
 * the same request with reference_copy into a twin of the destination. Destinations start from a
 * known byte pattern and are compared whole, so a write into a gap or past the region fails as
 * surely as a wrong element. The generators keep destination elements from overlapping, since the
 * order of copying is not fixed.
 */
#include "util/nd_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

namespace voq {
namespace {

// The span points into the vector's own storage, so the vector must outlive it and must not be
// resized meanwhile.
std::span<std::byte> bytes(std::vector<uint8_t>& v) {
  return std::as_writable_bytes(std::span(v));
}

constexpr ItemLayout kI8{1, 1}, kI16{2, 2}, kF32{4, 4}, kC64{8, 4}, kF64{8, 8}, kC128{16, 8};

TEST(NdCopy, KernelChoicePerElementClass) {
  using K = CopyKernel;
  struct Case {
    ItemLayout item;
    int64_t s, d;
    uint64_t c;
    CopyKernelChoice choice;
  };
  // A fixed copy needs a power-of-two count of at most 64 and at most 512 bytes. So 16 items of 8
  // bytes give FixedCopy of 128, 12 items fail on the count, and 64 items of 16 bytes fail at 1024
  // bytes. A source stride of 0 is tested before the rest, which is why strides 0 and 0 make a
  // strided fill.
  const Case cases[] = {
      {kF64, 8, 8, 16, {K::FixedCopy, 128}},
      {kF64, 8, 8, 65, {K::BlockCopy}},
      {kF64, 8, 8, 12, {K::BlockCopy}},
      {kC128, 16, 16, 32, {K::FixedCopy, 512}},
      {kC128, 16, 16, 64, {K::BlockCopy}},
      {kI8, 1, 1, 64, {K::FixedCopy, 64}},
      {kI8, 1, 1, 128, {K::BlockCopy}},
      {kI16, 2, 2, 1, {K::FixedCopy, 2}},
      {kC64, 8, 8, 4, {K::FixedCopy, 32}},
      {kF32, 0, 4, 9, {K::ContiguousFill}},
      {kF32, 0, 12, 9, {K::StridedFill}},
      {kF32, 0, 0, 9, {K::StridedFill}},
      {kF32, 4, 0, 9, {K::ContiguousToStrided}},
      {kF32, 4, -4, 9, {K::ContiguousToStrided}},
      {kF32, 12, 4, 9, {K::StridedToContiguous}},
      {kF32, -4, 8, 9, {K::StridedToStrided}},
      // Anything off the table is generic: no fixed copies, fills by doubling.
      {{12, 4}, 12, 12, 4, {K::BlockCopy}},
      {{12, 4}, 0, 12, 4, {K::FillByDoubling}},
      {{12, 4}, 24, 12, 4, {K::PerElement}},
      {{12, 4}, 0, 24, 4, {K::PerElement}},
      {{12, 4}, 12, 24, 4, {K::PerElement}},
      {{8, 1}, 8, 8, 4, {K::BlockCopy}},
      {{2, 1}, 2, 2, 4, {K::BlockCopy}},
      {{32, 8}, 32, 32, 4, {K::BlockCopy}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nd_copy_kernel_choice(c.item, c.s, c.d, c.c), c.choice)
        << "item " << c.item.itemsize << "/" << c.item.alignment << " s=" << c.s << " d=" << c.d
        << " c=" << c.c;
  }
  EXPECT_EQ(nd_copy_routine_for(canonical_dtype(ScalarKind::ComplexF32)),
            nd_copy_routine_for(kC64));
  // Both items are 8 bytes wide; alignment alone separates their routines.
  EXPECT_NE(nd_copy_routine_for(kC64), nd_copy_routine_for(kF64));
  EXPECT_EQ(nd_copy_routine_for(ItemLayout{3, 1}), nd_copy_routine_for(ItemLayout{12, 4}));
}

// Element (i0, ...) copied one at a time in row-major order.
void reference_copy(const NdCopyRequest& r) {
  const size_t n = r.extents.size();
  // The loop below copies before it tests for the end, so an empty region has to leave here.
  for (uint64_t e : r.extents) {
    if (e == 0) return;
  }
  Dims index = Dims::with_len(n);
  for (;;) {
    std::memcpy(r.dst.data() + strides_offset(r.dst_strides, index),
                r.src.data() + strides_offset(r.src_strides, index), r.item.itemsize);
    // Counts up like an odometer, last dimension fastest. With extents {2, 3}, index {0, 2} steps
    // to 3, resets to 0 and carries, giving {1, 0}. Reaching d == 0 means every dimension wrapped;
    // a 0-d region gets there right after its single copy.
    size_t d = n;
    while (d > 0 && ++index[d - 1] == r.extents[d - 1]) index[--d] = 0;
    if (d == 0) return;
  }
}

// A buffer for a strided region: the region's lowest address `misalign`
// bytes into the allocation; `start` is the address of element 0.
struct RegionBuffer {
  std::vector<uint8_t> bytes;
  size_t start = 0;

  RegionBuffer(const Dims& extents, const Strides& strides, size_t itemsize, size_t misalign) {
    // Negative strides extend the region below element 0 and positive ones above it. Extents {3,
    // 2} with strides {-8, 4} give lo = -16 and hi = 4, so element 0 sits 16 bytes above the
    // lowest address.
    int64_t lo = 0;
    int64_t hi = 0;
    for (size_t d = 0; d < extents.size(); ++d) {
      int64_t reach = strides[d] * static_cast<int64_t>(extents[d] == 0 ? 0 : extents[d] - 1);
      (reach < 0 ? lo : hi) += reach;
    }
    start = misalign + static_cast<size_t>(-lo);
    // The 8 bytes past the last element are never part of the region, so in a destination they
    // must keep 0xCD.
    bytes.assign(start + static_cast<size_t>(hi) + itemsize + 8, 0xCD);
  }
  std::span<std::byte> span() { return std::as_writable_bytes(std::span(bytes).subspan(start)); }
};

// Strides of a layout over `extents`: dimensions in a random memory order,
// optional gaps, odd byte steps (the source only), flipped directions and,
// for the source, broadcast dimensions.
Strides random_strides(const Dims& extents, size_t itemsize, bool is_source, std::mt19937_64& rng) {
  const size_t n = extents.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), rng);
  Strides strides = Strides::with_len(n);
  int64_t running = static_cast<int64_t>(itemsize) + (is_source && rng() % 4 == 0 ? 1 : 0);
  for (size_t d : order) {  // innermost first
    strides[d] = running;
    // The next stride covers at least the whole extent of this one, so elements cannot overlap.
    // The gap of 0 to 2 bytes can stop dimensions from merging: a stride of 4 over extent 3 is
    // followed by 12, 13 or 14.
    running = running * static_cast<int64_t>(std::max<uint64_t>(extents[d], 1)) +
              (rng() % 3 == 0 ? static_cast<int64_t>(rng() % 3) : 0);
  }
  for (size_t d = 0; d < n; ++d) {
    if (rng() % 4 == 0) strides[d] = -strides[d];
    // Limited to the source: with a destination stride of 0 the surviving element would depend on
    // the visiting order, which the plan may change.
    if (is_source && rng() % 6 == 0) strides[d] = 0;
  }
  return strides;
}

TEST(NdCopy, EveryRoutineMatchesElementwiseReference) {
  const ItemLayout items[] = {kI8, kI16, kF32, kC64, kF64, kC128, {12, 4}, {3, 1}, {8, 1}, {6, 2}};
  std::mt19937_64 rng(20240611);
  for (const ItemLayout item : items) {
    for (int round = 0; round < 300; ++round) {
      const size_t ndim = rng() % (NDIM_MAX + 1);
      Dims extents;
      uint64_t total = 1;
      for (size_t d = 0; d < ndim; ++d) {
        // Once the running total passes 256, further extents are only 1 or 2, which bounds the
        // buffers at high dimension counts. About one extent in sixteen is 0, to cover empty
        // regions.
        uint64_t e = rng() % 16 == 0 ? 0 : 1 + rng() % (total > 256 ? 2 : 5);
        extents.push_back(e);
        total *= std::max<uint64_t>(e, 1);
      }
      const Strides src_strides = random_strides(extents, item.itemsize, true, rng);
      const Strides dst_strides = random_strides(extents, item.itemsize, false, rng);
      RegionBuffer src(extents, src_strides, item.itemsize, rng() % 8);
      for (uint8_t& b : src.bytes) b = static_cast<uint8_t>(rng());
      RegionBuffer dst(extents, dst_strides, item.itemsize, rng() % 8);
      // Taken before the copy runs, so both buffers start out identical, gaps included.
      RegionBuffer expected = dst;

      NdCopyRequest request{src.span(), dst.span(), extents, src_strides, dst_strides, item};
      nd_copy(request);
      request.dst = expected.span();
      reference_copy(request);
      ASSERT_EQ(dst.bytes, expected.bytes)
          << "item " << item.itemsize << "/" << item.alignment << " extents "
          << format("{}", extents) << " src " << format("{}", src_strides) << " dst "
          << format("{}", dst_strides);
    }
  }
}

// Transposes are copied in tiles: extents below, at and past a tile's edge
// in both dims, for each typed item size, with an outer dim around them and
// gaps between the destination's runs.
TEST(NdCopy, TransposesMatchElementwiseReference) {
  const ItemLayout items[] = {kI8, kI16, kF32, kF64, kC128};
  // Tiles are 32 elements a side for 4- and 8-byte items and 16 for 16-byte ones, so 33 and 257
  // leave a last tile one element wide. 7 and 9 fall on either side of the short-run limit of 8
  // used for items under 4 bytes.
  const uint64_t lengths[] = {1, 7, 9, 16, 33, 64, 257};
  std::mt19937_64 rng(7);
  for (const ItemLayout item : items) {
    const auto size = static_cast<int64_t>(item.itemsize);
    for (const uint64_t rows : lengths) {
      for (const uint64_t cols : lengths) {
        for (const uint64_t outer : {uint64_t{1}, uint64_t{3}}) {
          // Source row-major [outer, rows, cols]; destination with rows
          // innermost, then cols (runs `gap` items apart), then outer.
          const auto gap = static_cast<int64_t>(rng() % 3);
          const Dims extents = {outer, rows, cols};
          const int64_t src_row = static_cast<int64_t>(cols) * size;
          const int64_t dst_col = (static_cast<int64_t>(rows) + gap) * size;
          // For rows 7, cols 9, size 4 and gap 1, the source strides are {252, 36, 4} and the
          // destination strides {288, 4, 32}. The plan orders by destination stride, so rows
          // become the inner run and cols the next dimension out, contiguous in the source.
          const Strides src_strides = {static_cast<int64_t>(rows) * src_row, src_row, size};
          const Strides dst_strides = {static_cast<int64_t>(cols) * dst_col, size, dst_col};
          RegionBuffer src(extents, src_strides, item.itemsize, 0);
          for (uint8_t& b : src.bytes) b = static_cast<uint8_t>(rng());
          RegionBuffer dst(extents, dst_strides, item.itemsize, 0);
          RegionBuffer expected = dst;
          NdCopyRequest request{src.span(), dst.span(), extents, src_strides, dst_strides, item};
          nd_copy(request);
          request.dst = expected.span();
          reference_copy(request);
          ASSERT_EQ(dst.bytes, expected.bytes) << "item " << item.itemsize << " extents "
                                               << format("{}", extents) << " gap " << gap;
        }
      }
    }
  }
}

TEST(NdCopy, SingleElementsAndDestinationStrideZero) {
  for (const ItemLayout item : {kF64, ItemLayout{12, 4}}) {
    std::vector<uint8_t> src(64);
    // Source bytes run from 1 to 64, so none is 0 and the zeros left in a destination count
    // exactly the bytes not written.
    std::iota(src.begin(), src.end(), 1);
    std::vector<uint8_t> dst(64, 0);
    // One element of a 1-d region: exactly S bytes whatever the strides, even none.
    nd_copy({bytes(src), bytes(dst).subspan(3), Dims{1}, {}, {}, item});
    EXPECT_TRUE(std::equal(src.begin(), src.begin() + item.itemsize, dst.begin() + 3));
    EXPECT_EQ(std::count(dst.begin(), dst.end(), 0), 64 - item.itemsize);
    // A 0-d region is one element too.
    std::vector<uint8_t> dst0(64, 0);
    nd_copy({bytes(src).subspan(5), bytes(dst0), Dims{}, {}, {}, item});
    EXPECT_TRUE(std::equal(src.begin() + 5, src.begin() + 5 + item.itemsize, dst0.begin()));
    EXPECT_EQ(std::count(dst0.begin(), dst0.end(), 0), 64 - item.itemsize);
    // Every element lands on one place: the last one stays.
    std::vector<uint8_t> dst1(64, 0);
    nd_copy({bytes(src), bytes(dst1), Dims{4}, Strides{item.itemsize}, Strides{0}, item});
    EXPECT_TRUE(
        std::equal(src.begin() + 3 * item.itemsize, src.begin() + 4 * item.itemsize, dst1.begin()));
    EXPECT_THROW(nd_copy({bytes(src), bytes(dst), Dims{2}, {}, Strides{8}, item}), InternalError);
    // With two dimensions the plan builder rejects the short stride list, not the 1-d branch that
    // serves the case above.
    EXPECT_THROW(nd_copy({bytes(src), bytes(dst), Dims{2, 2}, Strides{8}, Strides{16, 8}, item}),
                 InternalError);
  }
}

TEST(NdFill, SplatAndDoublingWriteCountCopiesAndNothingElse) {
  std::mt19937_64 rng(3);
  for (uint64_t size : {1, 2, 3, 4, 5, 8, 12, 16, 32, 33}) {
    // splat_fill hands over to doubling from 32 copies on for items wider than a byte, so 64 and
    // 100 take that path and the smaller counts the per-size stores. Doubling 5 items of 3 bytes
    // grows the filled part 3, 6, 12, then 15, the last copy being cut short.
    for (uint64_t count : {0, 1, 2, 5, 7, 64, 100}) {
      std::vector<uint8_t> element(size);
      for (uint8_t& b : element) b = static_cast<uint8_t>(rng());
      // One spare byte in front and eight behind catch stray writes; the leading one also puts the
      // output at an odd offset. A count of 0 must leave the buffer untouched.
      std::vector<uint8_t> expected(size * count + 9, 0xEE);
      for (uint64_t i = 0; i < count; ++i) {
        std::copy(element.begin(), element.end(), expected.begin() + 1 + i * size);
      }
      for (auto fill : {splat_fill, fill_by_doubling}) {
        std::vector<uint8_t> out(expected.size(), 0xEE);
        fill(bytes(element).data(), bytes(out).data() + 1, count, size);
        EXPECT_EQ(out, expected) << "size " << size << " count " << count;
      }
    }
  }
}

}  // namespace
}  // namespace voq
