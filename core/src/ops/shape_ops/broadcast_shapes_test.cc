/*
 * Runs tables of cases through the shape fold and the view builder, comparing shapes, error texts
 * and the nesting of the storages built. The tree helper turns a storage into a string, so that a
 * case can tell which views were stacked and in what order.
 */
#include "ops/shape_ops/broadcast_shapes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops/shape_ops/broadcast.h"
#include "ops/shape_ops/view_testing.h"

namespace voq::testing {
namespace {

TEST(BroadcastShapes, FoldsFromTheRight) {
  struct Case {
    std::vector<U64s> shapes;
    U64s common;
    bool ok;
  };
  // An extent of 0 joins with 1 but not with 2. The last case fails only at its third shape, after
  // {3} and {2, 1} have folded to {2, 3}.
  const Case cases[] = {
      {{{3, 1}, {1, 4}}, {3, 4}, true},
      {{{4}, {3, 4}}, {3, 4}, true},
      {{{}, {2, 3}}, {2, 3}, true},
      {{{}, {}}, {}, true},
      {{{1}, {0}}, {0}, true},
      {{{2, 0}, {}}, {2, 0}, true},
      {{{5, 1, 3}, {4, 1}}, {5, 4, 3}, true},
      {{{3}, {}, {2, 1}}, {2, 3}, true},
      {{{0}, {2}}, {}, false},
      {{{2, 3}, {3, 2}}, {}, false},
      {{{3}, {2, 1}, {4, 3}}, {}, false},
  };
  for (const Case& c : cases) {
    // The spans borrow from c.shapes, which outlives the call.
    std::vector<std::span<const uint64_t>> spans(c.shapes.begin(), c.shapes.end());
    Result<Dims> common = broadcast_shapes(spans);
    ASSERT_EQ(common.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(U64s(common->begin(), common->end()), c.common);
    } else {
      EXPECT_EQ(common.error().message(), "operands could not be broadcast together");
    }
  }
}

// The storage tree of an array, as "Name<Input, ...>" with handles skipped.
std::string tree(const Storage& storage) {
  StorageDescription d = storage.describe();
  if (d.name == "Any") return tree(*d.inputs[0]);
  std::string out(d.name);
  // The first input opens the bracket and later ones add a comma; without inputs nothing was
  // opened, so the return adds no closing bracket.
  for (size_t i = 0; i < d.inputs.size(); ++i) out += (i ? ", " : "<") + tree(*d.inputs[i]);
  return d.inputs.empty() ? out : out + ">";
}

TEST(BroadcastShapes, OneArrayToTheCommonShape) {
  struct Case {
    U64s input;
    U64s target;
    const char* tree;  // null: the same handle comes back
  };
  // {4} to {1, 4} needs no stretch once the dimension is inserted, while {4} to {3, 4} needs both
  // views.
  const Case cases[] = {
      {{2, 3}, {2, 3}, nullptr},
      {{3, 1}, {3, 4}, "Broadcast<Memory>"},
      {{4}, {1, 4}, "InsertDim<Memory>"},
      {{4}, {3, 4}, "Broadcast<InsertDim<Memory>>"},
      {{}, {2, 3}, "Broadcast<InsertDim<Memory>>"},
      {{4, 1}, {5, 4, 3}, "Broadcast<InsertDim<Memory>>"},
  };
  for (const Case& c : cases) {
    testing::LoggedArray a = counting_array(c.input);
    ArrayRef out = *broadcast_array_to_shape(a.array, c.target);
    EXPECT_EQ(U64s(out.meta().shape.begin(), out.meta().shape.end()), c.target);
    if (c.tree == nullptr) {
      EXPECT_TRUE(out.same_object(a.array));
    } else {
      EXPECT_EQ(tree(out), c.tree);
    }
  }
  testing::LoggedArray a = counting_array({2, 3});
  // The handle is passed by copy, so a count of 1 afterwards shows that the failed call kept no
  // reference.
  EXPECT_EQ(broadcast_array_to_shape(a.array, U64s{3}).error().message(),
            "broadcast new_shape has 1 dims but array has 2 dims");
  EXPECT_EQ(a.array.use_count(), 1);
}

}  // namespace
}  // namespace voq::testing
