/*
 * Runs one sequence of three scalar arrays through the per-item queries, checking the order of the
 * answers, the failures past the end, and that pointers and records refer to the items themselves.
 */
#include "ops/common/arr_sequence.h"

#include <gtest/gtest.h>

#include "storage/scalar.h"

namespace voq {
namespace {

ArrayRef scalar_array(std::vector<uint64_t> shape) {
  return new_array(Scalar<ScalarKind::F32>::create(1.5f, shape, ArrayParams{}).value());
}

TEST(ArrSequence, CollectsPerItemRecordsInOrder) {
  // The first extents differ, so a reordered answer would show.
  ArrSequence seq({scalar_array({2, 3}), scalar_array({5, 3}), scalar_array({1, 3})});
  EXPECT_EQ(seq.size(), 3u);
  EXPECT_EQ(seq.extents_along(0), (std::vector<double>{2.0, 5.0, 1.0}));
  EXPECT_EQ(seq.extents_along(1), (std::vector<double>{3.0, 3.0, 3.0}));
  // Each item has two dimensions, so 2 is the first invalid one.
  EXPECT_THROW(seq.extents_along(2), InternalError);
  EXPECT_THROW(seq.item(3), InternalError);

  std::vector<const Storage*> refs = seq.storages();
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[1], &seq.item(1));
  EXPECT_EQ(refs[1]->describe().name, "Any");

  // The records borrow each item's own hint.
  auto blocks = seq.block_layouts();
  auto weights = seq.weights();
  ASSERT_EQ(blocks.size(), 3u);
  ASSERT_EQ(weights.size(), 3u);
  // Comparing addresses, not contents, tells a borrowed block shape from a copy.
  EXPECT_EQ(blocks[2].block_shape.data(), seq.item(2).meta().params.hint.block_shape.data());
  EXPECT_EQ(weights[0].total_weight, 0.0f);  // a scalar adds no evaluation weight
  EXPECT_EQ(weights[0].dim_order.size(), 2u);
}

}  // namespace
}  // namespace voq
