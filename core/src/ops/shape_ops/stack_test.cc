/*
 * Checks stacked reads against computed values, the windows handed to the inputs, the errors of
 * `create` and the merged layout hint. Inputs start at different offsets, so an item's value tells
 * both which input it came from and where it stood there. Counted inputs log the regions they are
 * asked for, and window spies wrapped around them record the buffers they are given. Together
 * these show what each input was asked to do, beyond the result being right.
 */
#include "ops/shape_ops/stack.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ops/shape_ops/view_testing.h"
#include "read_context.h"
#include "storage/scalar.h"

namespace voq::testing {
namespace {

// Copies only the handles, so a test keeps its `Counted` values and can look at their logs after a
// `Stack` has taken the sequence over.
std::vector<ArrayRef> handles(const std::vector<Counted>& arrays) {
  std::vector<ArrayRef> out;
  for (const Counted& c : arrays) out.push_back(c.array);
  return out;
}

TEST(Stack, ReadsEveryRegionAtEveryPositionAndDestination) {
  const std::vector<uint64_t> shape = {2, 3, 4};
  // Each input has 24 items, so offsets 1000 apart never overlap.
  const std::vector<Counted> inputs = {counted_array(shape, 0), counted_array(shape, 1000),
                                       counted_array(shape, 2000)};
  std::mt19937_64 rng(7);
  ReadContext ctx;
  // The bound is inclusive: position 3 appends the new dimension after the last one.
  for (size_t dim = 0; dim <= shape.size(); ++dim) {
    Result<Stack> stack = Stack::create(ArrSequence(handles(inputs)), dim);
    ASSERT_TRUE(stack.has_value()) << stack.error().message();
    std::vector<uint64_t> out_shape = shape;
    out_shape.insert(out_shape.begin() + static_cast<ptrdiff_t>(dim), 3);
    ASSERT_TRUE(std::ranges::equal(stack->shape(), out_shape));
    // Splits an output index into the input number and the index within that input. At `dim` 1,
    // index {1, 2, 0, 3} is input 2 at {1, 0, 3}, so 2000 + 12 + 0 + 3 = 2015.
    auto value_at = [&](std::span<const uint64_t> index) {
      std::vector<uint64_t> in(index.begin(), index.end());
      const uint64_t k = in[dim];
      in.erase(in.begin() + static_cast<ptrdiff_t>(dim));
      return 1000 * k + testing::row_major_index(in, shape);
    };
    for (int trial = 0; trial < 40; ++trial) {
      const Region region = testing::random_region(rng, out_shape);
      for (Destination destination : testing::kDestinations) {
        Result<std::vector<uint64_t>> items = read_items(*stack, region, destination, ctx);
        ASSERT_TRUE(items.has_value()) << items.error().message();
        ASSERT_EQ(*items, expected_items(region, value_at)) << "dim " << dim;
      }
    }
  }
}

TEST(Stack, ReadsOnlyTouchedInputsIntoContiguousWindowsWhereTheLayoutAllows) {
  const std::vector<uint64_t> shape = {4, 5};
  std::vector<Counted> inputs;
  std::vector<ArrayRef> spies;
  std::vector<std::shared_ptr<std::vector<testing::WindowSpy::Window>>> windows;
  for (uint64_t k = 0; k < 4; ++k) {
    inputs.push_back(counted_array(shape, 100 * k));
    testing::WindowSpy spy(inputs.back().array);
    // Keeps a shared pointer to the record before the spy is moved into an array, as the spy
    // itself is out of reach afterwards.
    windows.push_back(spy.windows);
    spies.push_back(new_array(std::move(spy)));
  }
  ReadContext ctx;

  // Stacked first and read row-major: each input's slab is one byte range.
  Stack outer = Stack::create(ArrSequence(spies), 0).value();
  // Stacked indices 1..3 reach inputs 1 and 2 alone; the other two ranges pass to them unchanged.
  const Region rows = {{1, 3}, {1, 3}, {0, 5}};
  ASSERT_TRUE(read_items(outer, rows, Destination::RowMajor, ctx).has_value());
  for (size_t k = 0; k < 4; ++k) {
    const bool touched = k == 1 || k == 2;
    ASSERT_EQ(inputs[k].log->regions.size(), touched ? 1u : 0u) << k;
    if (!touched) continue;
    EXPECT_EQ(inputs[k].log->regions[0], (Region{{1, 3}, {0, 5}}));
    // Two rows of five 8-byte items, 80 bytes with no gaps, so the row stride is 40.
    EXPECT_EQ((*windows[k])[0].bytes, 2u * 5 * 8);
    EXPECT_EQ((*windows[k])[0].strides, (std::vector<int64_t>{40, 8}));
  }

  // Stacked last: the slabs interleave, so each window is the output from
  // the slab's first item on, with the output's strides less the new one.
  Stack inner = Stack::create(ArrSequence(spies), 2).value();
  const Region all = {{0, 4}, {0, 5}, {0, 4}};
  ASSERT_TRUE(read_items(inner, all, Destination::RowMajor, ctx).has_value());
  // The last record belongs to the read just made, whatever the spy has recorded before.
  const auto& last = windows[3]->back();
  // The output takes 640 bytes with strides 160, 32 and 8. Input 3 starts three items in, at byte
  // 24, which leaves 616 bytes, and its window drops the stride of 8 that belongs to the stacked
  // dimension.
  EXPECT_EQ(last.bytes, 4u * 5 * 4 * 8 - 3 * 8);
  EXPECT_EQ(last.strides, (std::vector<int64_t>{160, 32}));
}

TEST(Stack, AnEmptyRegionReadsNothingAndAFailingInputFailsTheRead) {
  std::vector<Counted> inputs = {counted_array({3}, 0), counted_array({3}, 10)};
  Stack stack = Stack::create(ArrSequence(handles(inputs)), 1).value();
  ReadContext ctx;
  for (Destination destination : testing::kDestinations) {
    Result<std::vector<uint64_t>> items =
        read_items(stack, Region{{0, 3}, {1, 1}}, destination, ctx);
    ASSERT_TRUE(items.has_value());
    EXPECT_TRUE(items->empty());
  }
  EXPECT_TRUE(inputs[0].log->regions.empty() && inputs[1].log->regions.empty());

  // Input 1 has not been read yet, so its next read is number 0 and fails. Input 0 comes before it
  // and succeeds, which shows that one good slab does not hide a later error.
  inputs[1].log->fail_at = 0;
  Result<std::vector<uint64_t>> failed =
      read_items(stack, Region{{0, 3}, {0, 2}}, Destination::None, ctx);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "test read 0 failed");

  Result<std::vector<uint64_t>> outside =
      read_items(stack, Region{{0, 3}, {0, 3}}, Destination::None, ctx);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(),
            "Index range 0..3 out of bounds for shape dimension 1 with size 2");
}

TEST(Stack, RefusesInputsThatCannotBeStacked) {
  const std::vector<uint64_t> eight(8, 1);
  const uint64_t half = uint64_t{1} << 63;
  // Each case passes the checks that come before the one it aims at: the dtype case uses equal
  // shapes, because shapes are compared first. For inputs of 2 dimensions, 3 is the first position
  // refused. The last case multiplies 2^63 by 2 inputs, giving 2^64 bytes, one more than 64 bits
  // can hold.
  const std::vector<JoinRefusal> cases = {
      {{}, 0, ErrorKind::InvalidShapeOperation, "cannot stack zero arrays"},
      {{counted_array({2}).array, counted_array({3}).array},
       0,
       ErrorKind::InvalidShapeOperation,
       "cannot stack arrays of different shapes: [2] != [3]"},
      {{counted_array({2, 3}).array, u8_scalar({2, 3})},
       0,
       ErrorKind::UnsupportedDtype,
       "cannot stack arrays of different dtypes: u64 != u8"},
      {{counted_array({2, 3}).array},
       3,
       ErrorKind::InvalidShapeOperation,
       "dim out of bounds: dim 3 >= array ndim 2"},
      {{counted_array(eight).array, counted_array(eight).array},
       0,
       ErrorKind::TooManyDimensions,
       "Too many dimensions: 9 (max=8)"},
      {{u8_scalar({half}), u8_scalar({half})},
       1,
       ErrorKind::InvalidShapeOperation,
       "shape has overflowed u64 product with itemsize 1: [9223372036854775808, 2]"},
  };
  expect_join_refusals(cases, Stack::create);
}

TEST(Stack, HintInsertsAnUnpinnedWeightlessDimensionOfBlockExtentOne) {
  ArrayParams params;
  ASSERT_TRUE(params_set_block_shape(params, std::vector<uint32_t>{2, 4}).has_value());
  // Inputs laid out column-major, with some weight along dimension 0.
  const std::vector<uint8_t> column_major = {1, 0};
  const std::vector<uint16_t> weights = {30000, 0};
  StorageParams custom =
      testing::leaf_params(std::vector<uint64_t>{4, 8}, testing::u64_dtype(), 0, params);
  // Replaces the default hint with a total weight of 2, of which dimension 0 holds 30000 / 65535,
  // so the merge has something to rescale.
  custom.hint = make_layout_hint(custom.hint.block_shape.span(), custom.hint.fixed_dims, weights,
                                 column_major, 2.0f);
  // 4 * 8 items of 8 bytes make the 256 bytes.
  testing::MemoryStorage storage({4, 8}, testing::u64_dtype(), std::vector<std::byte>(256),
                                 std::move(custom));
  ArrayRef weighted = new_array(std::move(storage));

  Stack stack = Stack::create(ArrSequence({weighted, weighted}), 1).value();
  const LayoutHint& hint = stack.params().hint;
  EXPECT_EQ(hint.block_shape, (BlockShape{2, 1, 4}));
  // Bits 0 and 2 are the inputs' two pinned dimensions, the second moved up by one; bit 1, the new
  // dimension, is clear.
  EXPECT_EQ(hint.fixed_dims, Bitmap(0b101, 3));
  // Total 1 + (0.5 * 2 + 0.5 * 2); dimension 0 keeps its absolute share.
  EXPECT_FLOAT_EQ(hint.total_weight, 3.0f);
  EXPECT_EQ(hint.dim_weights[1], 0);
  // The weight of dimension 0 is 2 * 30000 / 65535, about 0.916, before and after stacking.
  // Measured against the new total of 3, its share falls to about 0.305.
  EXPECT_EQ(hint.dim_weights[0], quantize_weight(2.0 * 30000 / 65535 / 3.0));
  EXPECT_EQ(hint.dim_order, (DimList{1, 2, 0}));
  EXPECT_EQ(stack.params().flags, 0);
  // Compares pointers: the view refers to the input's own shared parameters, not to an equal copy.
  EXPECT_EQ(stack.params().shared.get(), weighted.meta().params.shared.get());

  // Moving the stack out has to wait until here, since `hint` refers into it.
  const ArrayRef array = new_array(std::move(stack));
  const StorageDescription description = array.as_storage().describe();
  EXPECT_EQ(description.name, "Stack");
  EXPECT_EQ(description.inputs.size(), 2u);
}

}  // namespace
}  // namespace voq::testing
