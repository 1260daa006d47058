/*
 * Pins down the arithmetic and tie rules of the layout hints with small cases worked out by hand.
 * Most tests build hints through `hint_of`, view them as `OperandWeights` and compare the merged
 * totals, weights and orders exactly; expected weights that are awkward fractions go through
 * `quantize_weight`, which has its own table of literal values. Violated preconditions are
 * expected to throw `InternalError`.
 */
#include "storage/layout_hint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace voq {
namespace {

// Block extents are all 1 and no dimension is pinned, since the tests using this helper look only
// at weights and orders.
LayoutHint hint_of(std::vector<uint16_t> weights, float total, std::vector<uint8_t> order) {
  std::vector<uint32_t> block(weights.size(), 1);
  return make_layout_hint(block, Bitmap(0, static_cast<uint8_t>(weights.size())), weights, order,
                          total);
}

TEST(QuantizeWeight, RoundsHalfAwayAndKeepsNonzeroSharesNonzero) {
  // 0.5 scales to 32767.5 and rounds up to 32768; 0.25 scales to 16383.75 and gives 16384. 1e-12
  // would round to 0 and is raised to 1.
  const std::pair<double, uint16_t> cases[] = {
      {-1.0, 0},     {0.0, 0},     {std::nan(""), 0}, {1e-12, 1},   {0.5, 32768},
      {0.25, 16384}, {0.8, 52428}, {1.0, 65535},      {7.0, 65535}, {65534.5 / 65535, 65535},
  };
  for (auto [v, w] : cases) EXPECT_EQ(quantize_weight(v), w) << v;
}

TEST(SortDimsByWeight, IsStableAndChecksItsInput) {
  const std::vector<uint16_t> weights = {5, 0, 5, 0};
  // Dimensions 1 and 3 weigh 0 and come first, 0 and 2 weigh 5; within each group the order of the
  // list passed in survives, as the next case shows with another order.
  EXPECT_EQ(sort_dims_by_weight(weights, std::vector<uint8_t>{0, 1, 2, 3}), (DimList{1, 3, 0, 2}));
  EXPECT_EQ(sort_dims_by_weight(weights, std::vector<uint8_t>{2, 3, 0, 1}), (DimList{3, 1, 2, 0}));
  // Four weights cover dimensions 0 to 3, so 4 has none. The next list names only a valid
  // dimension but has too many entries.
  EXPECT_THROW(sort_dims_by_weight(weights, std::vector<uint8_t>{4}), InternalError);
  EXPECT_THROW(sort_dims_by_weight(weights, std::vector<uint8_t>(9, 0)), InternalError);
}

TEST(LayoutHintNew, DerivesTheWeightOrderFromTheDimensionOrder) {
  LayoutHint hint =
      make_layout_hint(std::vector<uint32_t>{4, 8, 16}, Bitmap(0b010, 3),
                       std::vector<uint16_t>{0, 65535, 0}, std::vector<uint8_t>{2, 1, 0}, 3.0f);
  EXPECT_EQ(hint.dim_order, (DimList{2, 1, 0}));
  // Dimensions 2 and 0 tie at weight 0 and keep their places from the dimension order; 1 carries
  // all the weight and goes last.
  EXPECT_EQ(hint.weight_order, (DimList{2, 0, 1}));
  EXPECT_EQ(hint.block_shape, (BlockShape{4, 8, 16}));
  EXPECT_EQ(hint.fixed_dims, Bitmap(0b010, 3));
  EXPECT_EQ(hint.total_weight, 3.0f);
}

TEST(InsertSortedDim, GoesAfterEqualEntries) {
  DimList a = {0, 2, 3};
  insert_sorted_dim(a, 1);
  EXPECT_EQ(a, (DimList{0, 1, 2, 3}));
  DimList b = {0, 2};
  insert_sorted_dim(b, 2);
  EXPECT_EQ(b, (DimList{0, 2, 2}));
  // The list need not be sorted: nothing in it is greater than 5, so the new entry goes to the end
  // and 3, 1 stay as they are.
  DimList c = {3, 1};
  insert_sorted_dim(c, 5);
  EXPECT_EQ(c, (DimList{3, 1, 5}));
  DimList full = {0, 1, 2, 3, 4, 5, 6, 7};
  // Caught by hand because the message is compared too; ADD_FAILURE is reached only if nothing was
  // thrown.
  try {
    insert_sorted_dim(full, 0);
    ADD_FAILURE();
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "assertion failed: len < self.capacity()");
  }
}

TEST(MergeLayoutWeight, RescalesNonzeroWeightsToTheNewTotal) {
  struct Case {
    uint16_t weight;
    float total, added;
    uint16_t expected;
  };
  // The new weight is the old one times total / (total + added): 1 / 4 of 65535 gives 16384, while
  // 1 / 1001 of weight 1 rounds to 0 and is kept at 1.
  const Case cases[] = {
      {65535, 1.0f, 1.0f, 32768},                          // Q(0.5): 32767.5 rounds up
      {65535, 1.0f, 3.0f, 16384}, {1, 1.0f, 1000.0f, 1},   // a nonzero share stays nonzero
      {0, 1.0f, 1.0f, 0},         {65535, 0.0f, 0.0f, 0},  // no total at all: the share is gone
  };
  for (const Case& c : cases) {
    LayoutHint hint = hint_of({c.weight}, c.total, {0});
    merge_layout_weight(hint, c.added);
    EXPECT_EQ(hint.dim_weights[0], c.expected);
    EXPECT_EQ(hint.total_weight, c.total + c.added);
  }
  // A leaf hint keeps its lists; the weight order follows the new weights.
  LayoutHint leaf = hint_of({0, 0}, 1.0f, {0, 1});
  merge_layout_weight(leaf, 1.0f);
  EXPECT_EQ(leaf, hint_of({0, 0}, 2.0f, {0, 1}));
}

TEST(MergeOperandParams, TakesTheLargestExtentAndKeepsPinsOnlyWhereAllAgree) {
  const std::vector<uint32_t> a = {8, 1000}, b = {16, 1000}, c = {16, 1000, 7};
  const OperandBlockLayout two[] = {{a, Bitmap(0b00, 2)}, {b, Bitmap(0b11, 2)}};
  MergedBlockLayout merged = merge_operand_params(two);
  EXPECT_EQ(merged.block_shape, (BlockShape{16, 1000}));
  // Bit d stands for dimension d. Extents 8 and 16 differ, so dimension 0 loses its pin; both have
  // 1000 in dimension 1, where one pin is enough.
  EXPECT_EQ(merged.fixed_dims, Bitmap(0b10, 2));
  // The first input decides the dimension count; a shorter later one is internal.
  const OperandBlockLayout longer_later[] = {{b, Bitmap(0b01, 2)}, {c, Bitmap(0, 3)}};
  merged = merge_operand_params(longer_later);
  // The third extent, 7, is dropped because the first input has two dimensions.
  EXPECT_EQ(merged.block_shape, (BlockShape{16, 1000}));
  EXPECT_EQ(merged.fixed_dims, Bitmap(0b01, 2));
  const OperandBlockLayout shorter_later[] = {{c, Bitmap(0, 3)}, {b, Bitmap(0, 2)}};
  EXPECT_THROW(merge_operand_params(shorter_later), InternalError);
  EXPECT_THROW(merge_operand_params({}), InternalError);
}

TEST(MergeOperandWeights, WeighsEachInputByItsTotal) {
  const LayoutHint light = hint_of({0, 0}, 1.0f, {0, 1});
  const LayoutHint heavy = hint_of({65535, 0}, 8.0f, {1, 0});
  const OperandWeights inputs[] = {OperandWeights::of(light), OperandWeights::of(heavy)};
  MergedWeights merged = merge_operand_weights(inputs);
  // 1 for the operation plus 1 and 8 for the inputs. Only the heavy input repeats along dimension
  // 0, which gives 8 / 10.
  EXPECT_EQ(merged.total_weight, 10.0f);
  EXPECT_EQ(merged.dim_weights, (DimWeights{52428, 0}));  // Q(0.8)
  EXPECT_EQ(merged.dim_order, (DimList{1, 0}));           // the heavier operand's

  // Equal totals: the first operand's order wins; a NaN total is internal.
  const LayoutHint other = hint_of({0, 0}, 1.0f, {1, 0});
  // Both totals are 1, so only the position in the list can decide between the two orders.
  const OperandWeights tie[] = {OperandWeights::of(light), OperandWeights::of(other)};
  EXPECT_EQ(merge_operand_weights(tie).dim_order, (DimList{0, 1}));
  EXPECT_EQ(pick_dim_order(tie), (DimList{0, 1}));
  const LayoutHint nan = hint_of({0, 0}, std::nanf(""), {1, 0});
  const OperandWeights with_nan[] = {OperandWeights::of(light), OperandWeights::of(nan)};
  EXPECT_THROW(merge_operand_weights(with_nan), InternalError);
  EXPECT_THROW(pick_dim_order({}), InternalError);
}

TEST(ParamsForStacked, WeighsEachInputByItsShare) {
  const LayoutHint a = hint_of({0}, 1.0f, {0});
  const LayoutHint b = hint_of({0}, 1.0f, {0});
  const LayoutHint c = hint_of({65535}, 8.0f, {0});
  const OperandWeights inputs[] = {OperandWeights::of(a), OperandWeights::of(b),
                                   OperandWeights::of(c)};
  const double ones[] = {1.0, 1.0, 1.0};
  MergedWeights stacked = params_for_stacked(inputs, ones);
  // Each share is a third, so the inputs add (1 + 1 + 8) / 3 to the operation's own 1.
  EXPECT_EQ(stacked.total_weight, static_cast<float>(1.0 + 10.0 / 3.0));
  // (8/3) / (13/3) of the total repeats along dimension 0.
  EXPECT_EQ(stacked.dim_weights, (DimWeights{quantize_weight(8.0 / 13.0)}));

  // Shares as extents along the joined dimension: only c's part counts here.
  const double extents[] = {0.0, 0.0, 5.0};
  // The shares normalize to 0, 0 and 1, which leaves c's full 8 plus 1.
  stacked = params_for_stacked(inputs, extents);
  EXPECT_EQ(stacked.total_weight, 9.0f);
  EXPECT_EQ(stacked.dim_weights, (DimWeights{quantize_weight(8.0 / 9.0)}));

  // Shares that sum to nothing (or NaN) contribute nothing, without a NaN.
  const double zeros[] = {0.0, 0.0, 0.0};
  stacked = params_for_stacked(inputs, zeros);
  // Only the operation's own weight of 1 remains.
  EXPECT_EQ(stacked.total_weight, 1.0f);
  EXPECT_EQ(stacked.dim_weights, (DimWeights{0}));
  // One share for three inputs trips the length assertion before any share is read.
  const double too_few[] = {1.0};
  EXPECT_THROW(params_for_stacked(inputs, too_few), InternalError);
}

}  // namespace
}  // namespace voq
