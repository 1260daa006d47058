/*
 * Checks the choice of output layout, the reborrowing of a caller's buffer and the dimension sort,
 * without running a kernel. Inputs are views of which only the strides matter, so the layout table
 * compares the strides and the block size that output_buf_for_region arrives at. The sort is also
 * called directly, starting from the identity order.
 */
#include "ops/elementwise/operand_view.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "panic.h"

namespace voq {
namespace {

const Dtype& f32() {
  return canonical_dtype(ScalarKind::F32);
}

// A view with the given strides over a 4-byte dummy element (its bytes are
// never touched).
OperandView strided(std::vector<int64_t> strides) {
  // Static because the view returned here refers to these bytes after the function has ended.
  static const std::byte dummy[4] = {};
  return OperandView(StridedBuf::read_only_view(dummy, strides), f32());
}

TEST(OutputBuffer, LayoutFollowsTheInputs) {
  using S = std::vector<int64_t>;
  struct Case {
    const char* what;
    std::vector<uint64_t> extents;
    std::vector<S> inputs;
    S strides;
    uint64_t bytes;
  };
  // Two cases sit at the size threshold: 32 * 32 * 4 = 4096 bytes stays row-major, while 25 * 41 *
  // 4 = 4100 takes over the input's column order. The last case reads -160 as a huge unsigned key,
  // so dimension 1 goes outermost, and its new stride is the positive 40 * 4 = 160.
  const Case cases[] = {
      {"row-major input", {3, 4}, {{16, 4}}, {16, 4}, 48},
      {"both column-major, 8192 bytes", {64, 32}, {{4, 256}, {4, 256}}, {4, 256}, 8192},
      {"only one column-major", {64, 32}, {{4, 256}, {128, 4}}, {128, 4}, 8192},
      {"a scalar leaves the order to the other", {64, 32}, {{4, 256}, {0, 0}}, {4, 256}, 8192},
      {"so does a column", {64, 32}, {{4, 256}, {4, 0}}, {4, 256}, 8192},
      {"exactly 4096 bytes", {32, 32}, {{4, 128}}, {128, 4}, 4096},
      {"4100 bytes follows the input", {25, 41}, {{4, 100}}, {4, 100}, 4100},
      {"broadcast rows", {3, 4}, {{0, 4}}, {0, 4}, 16},
      {"broadcast everywhere", {3, 4}, {{0, 0}}, {0, 0}, 4},
      {"extent 1 with stride 0 is stored", {1, 4}, {{0, 4}}, {16, 4}, 16},
      {"0-d", {}, {{}}, {}, 4},
      {"extent 0", {3, 0}, {{0, 4}}, {0, 4}, 0},
      {"one input broadcast, the other not", {3, 4}, {{0, 4}, {4, 0}}, {16, 4}, 48},
      {"a negative stride sorts outward", {40, 40}, {{4, -160}}, {4, 160}, 6400},
  };
  for (const Case& c : cases) {
    std::vector<OperandView> views;
    for (const S& s : c.inputs) views.push_back(strided(s));
    // Declared before out, so it still exists when out gives its block back.
    BufPool pool;
    const StridedBuf out = output_buf_for_region(c.extents, views, f32(), pool, nullptr);
    EXPECT_EQ(S(out.strides().span().begin(), out.strides().span().end()), c.strides) << c.what;
    ASSERT_NE(out.pooled_block(), nullptr);
    EXPECT_EQ(out.pooled_block()->capacity(), c.bytes) << c.what;
  }
}

TEST(OutputBuffer, CallerBufferKeepsItsOwnStrides) {
  std::vector<std::byte> memory(48);
  // Differs from the input's row-major {16, 4}, so a stride of 12 in the result shows that the
  // inputs had no say.
  const int64_t column_major[] = {4, 12};
  StridedBuf out = StridedBuf::writable_borrow(memory, column_major);
  const std::array<OperandView, 1> views = {strided({16, 4})};
  BufPool pool;
  const uint64_t extents[] = {3, 4};
  const StridedBuf result = output_buf_for_region(extents, views, f32(), pool, &out);
  EXPECT_EQ(result.data().data(), memory.data());
  EXPECT_EQ(result.strides().span()[1], 12);
  EXPECT_EQ(pool.outstanding(), 0u);
  // A read-only caller buffer is a caller's broken invariant.
  StridedBuf read_only = StridedBuf::read_only_view(memory, column_major);
  EXPECT_THROW(output_buf_for_region(extents, views, f32(), pool, &read_only), InternalError);
}

TEST(OutputBuffer, SortDimsByStrideIsStableAndPutsBroadcastsOutermost) {
  struct Case {
    std::vector<int64_t> strides;
    std::vector<uint64_t> extents;
    std::vector<uint8_t> order;
  };
  const Case cases[] = {
      {{4, 12, 48}, {3, 4, 5}, {2, 1, 0}},
      {{8, 8, 4}, {2, 2, 2}, {0, 1, 2}},       // equal keys keep their order
      {{4, 0, 16}, {4, 3, 2}, {1, 2, 0}},      // broadcast first
      {{4, 100, -8}, {2, 2, 2}, {2, 1, 0}},    // negative after broadcast, before positives
      {{4, 100, 8}, {2, 1, 2}, {1, 2, 0}},     // extent 1 first
      {{0, -4, 4}, {2, 2, 2}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> order(c.strides.size());
    // Ties come out in index order because sorting starts from the identity.
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint8_t>(i);
    sort_dims_by_stride(order, c.strides, c.extents);
    EXPECT_EQ(order, c.order);
  }
}

}  // namespace
}  // namespace voq
