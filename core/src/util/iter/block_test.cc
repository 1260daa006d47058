/*
 * Checks block walks against hand-written lists of block index, offset and length. A helper drains
 * the iterator into a vector, so order and number of blocks are compared along with their
 * contents. The cases cover one dimension, row-major order in two, and empty, 0-d and rejected
 * input.
 */
#include "util/iter/block.h"

#include <gtest/gtest.h>

#include <vector>

namespace voq {
namespace {

struct Block {
  Dims index;
  Dims offset;
  Dims len;
  friend bool operator==(const Block&, const Block&) = default;
};

// Takes Dims so that the tests can pass brace lists, and flattens each item's state into a Block
// that compares with ==.
std::vector<Block> walk(const Dims& begin, const Dims& end, const Dims& block_shape) {
  std::vector<Block> blocks;
  auto it = make_block_iter(begin.span(), end.span(), block_shape.span());
  while (auto item = it.next()) {
    blocks.push_back({item->index, item->state.offset, item->state.len});
  }
  return blocks;
}

TEST(BlockIter, OneDimensionalCases) {
  struct Case {
    uint64_t b, e, s;
    std::vector<std::array<uint64_t, 3>> blocks;  // index, offset, len
  };
  // In 2..8 with extent 4 the end falls on a boundary, so block 2 must not appear.
  const Case cases[] = {
      {3, 10, 4, {{0, 3, 1}, {1, 0, 4}, {2, 0, 2}}},
      {4, 8, 4, {{1, 0, 4}}},
      {5, 7, 4, {{1, 1, 2}}},                         // inside one block
      {2, 8, 4, {{0, 2, 2}, {1, 0, 4}}},              // ends on a block boundary
      {0, 10, 4, {{0, 0, 4}, {1, 0, 4}, {2, 0, 2}}},  // whole grid, partial last block
      {6, 7, 4, {{1, 2, 1}}},                         // one position
      {6, 6, 4, {}},
      {8, 8, 4, {}},
      {0, 3, 1, {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}}},
  };
  for (const Case& c : cases) {
    std::vector<Block> expected;
    for (auto [i, o, l] : c.blocks) expected.push_back({{i}, {o}, {l}});
    EXPECT_EQ(walk({c.b}, {c.e}, {c.s}), expected) << c.b << ".." << c.e << " / " << c.s;
  }
}

TEST(BlockIter, WholeArrayIsEveryBlockInRowMajorOrder) {
  std::vector<Block> expected;
  for (uint64_t i = 0; i < 3; ++i) {
    for (uint64_t j = 0; j < 2; ++j) {
      // Extent 5 splits into 2, 2, 1 along the first dimension and into 3, 2 along the second.
      expected.push_back({{i, j}, {0, 0}, {i == 2 ? 1u : 2u, j == 1 ? 2u : 3u}});
    }
  }
  EXPECT_EQ(walk({0, 0}, {5, 5}, {2, 3}), expected);
  // A region whose second dimension lies inside one block: every row restarts at its first part.
  EXPECT_EQ(walk({1, 4}, {4, 5}, {2, 3}),
            (std::vector<Block>{{{0, 1}, {1, 1}, {1, 1}}, {{1, 1}, {0, 1}, {2, 1}}}));
}

TEST(BlockIter, DegenerateWalks) {
  // No dimension is empty here, so the walk yields once before advance finds no dimension to step.
  auto zero_d = walk({}, {}, {});
  ASSERT_EQ(zero_d.size(), 1u);
  EXPECT_TRUE(zero_d[0].index.empty() && zero_d[0].offset.empty() && zero_d[0].len.empty());
  // The first dimension alone would give two blocks; the empty second one ends the walk before it
  // starts.
  EXPECT_TRUE(walk({0, 3}, {4, 3}, {2, 2}).empty());
  EXPECT_THROW(walk({0}, {4}, {0}), InternalError);
  EXPECT_THROW(walk({5}, {4}, {2}), InternalError);
  EXPECT_THROW(walk({0, 0}, {4}, {2}), InternalError);
}

}  // namespace
}  // namespace voq
