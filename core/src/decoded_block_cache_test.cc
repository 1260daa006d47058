#include "decoded_block_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "compaction.h"
#include "ops/binary/arith_storage.h"
#include "ops/elementwise/elementwise_testing.h"
#include "ops/reduction/reduction_storage.h"
#include "ops/shape_ops/flip.h"
#include "ops/shape_ops/permute_dims.h"
#include "ops/shape_ops/reshape.h"
#include "ops/shape_ops/roll.h"
#include "ops/shape_ops/tile.h"
#include "read_context.h"
#include "region_read.h"
#include "storage/compact_testing.h"
#include "util/aligned_alloc.h"

namespace voq::testing {
namespace {

TEST(DecodedBlockCache, KeepsTheMostRecentlyUsedBlocksWithinItsBudget) {
  DecodedBlockCache cache;
  const uint64_t block = DecodedBlockCache::kBudgetBytes / 4;
  for (uint64_t i = 0; i < 4; ++i) {
    DecodedBlockCache::Slot slot = cache.reserve(block, 8);
    slot.bytes[0] = std::byte(i);
    cache.commit(slot, 7, i);
  }
  ASSERT_EQ(cache.find(7, 0).size(), block);  // block 0 is now the most recent
  cache.commit(cache.reserve(block, 8), 7, 4);
  EXPECT_TRUE(cache.find(7, 1).empty());  // the least recent went
  EXPECT_EQ(cache.find(7, 0)[0], std::byte(0));
  EXPECT_TRUE(cache.find(8, 0).empty());  // another storage's block 0
  EXPECT_LE(cache.peak_bytes(), DecodedBlockCache::kBudgetBytes);

  // A reserved slot that a failed decode never committed is never found.
  cache.reserve(block, 8);
  EXPECT_TRUE(cache.find(7, 2).empty() || cache.find(7, 3).empty());
  // The end of a read forgets every block and keeps one block's memory,
  // which the next read's first block takes without allocating.
  cache.forget_all();
  EXPECT_TRUE(cache.find(7, 0).empty());
  EXPECT_EQ(cache.held_bytes(), block);
  {
    AllocRecorder recorder;
    cache.commit(cache.reserve(block, 8), 7, 0);
    EXPECT_EQ(recorder.alloc_count(), 0u);
  }
  cache.clear();
  EXPECT_EQ(cache.held_bytes(), 0u);

  // Larger blocks than the budget allows 4 of are still kept, 4 at a time.
  const uint64_t big = DecodedBlockCache::kBudgetBytes;
  for (uint64_t i = 0; i < 6; ++i) cache.commit(cache.reserve(big, 8), 9, i);
  EXPECT_EQ(cache.held_bytes(), 4 * big);
}

// Blocks that later reads still need stay up to the read's budget; a block
// whose every element has been copied out gives its memory first.
TEST(DecodedBlockCache, KeepsBlocksNotYetReadWholeWithinTheReadsBudget) {
  DecodedBlockCache cache;
  const uint64_t block = DecodedBlockCache::kBudgetBytes / 4;
  const uint64_t read_budget = 8 * block;
  // Two elements a block, one of them copied out as it is filed.
  for (uint64_t i = 0; i < 8; ++i) cache.commit(cache.reserve(block, 8, read_budget), 5, i, 2, 1);
  EXPECT_EQ(cache.held_bytes(), 8 * block);
  ASSERT_FALSE(cache.find(5, 6, 1).empty());  // block 6 is done
  ASSERT_FALSE(cache.find(5, 0).empty());     // block 0 is the most recent waiting one
  cache.commit(cache.reserve(block, 8, read_budget), 5, 8, 2, 1);
  EXPECT_TRUE(cache.find(5, 6).empty());  // the done block went first
  EXPECT_FALSE(cache.find(5, 1).empty());
  // Past the read's budget the least recent waiting block goes.
  cache.commit(cache.reserve(block, 8, read_budget), 5, 9, 2, 1);
  EXPECT_TRUE(cache.find(5, 2).empty());
  for (uint64_t i : {0, 1, 3, 4, 5, 7, 8, 9}) EXPECT_FALSE(cache.find(5, i).empty()) << i;
  EXPECT_EQ(cache.peak_bytes(), 8 * block);
  // Without a read budget, blocks not yet done stay within kBudgetBytes.
  DecodedBlockCache small;
  for (uint64_t i = 0; i < 8; ++i) small.commit(small.reserve(block, 8), 5, i, 2, 1);
  EXPECT_EQ(small.peak_bytes(), DecodedBlockCache::kBudgetBytes);
}

// Pieces that each take a sliver of every block, round and round: once a
// waiting block let go is decoded again, the cache keeps the blocks the
// pieces come back to (up to kThrashBudgetBytes) instead of decoding every
// block for every piece; past that it still holds no more.
TEST(DecodedBlockCache, KeepsTheBlocksARoundOfPiecesComesBackTo) {
  const uint64_t block = DecodedBlockCache::kBudgetBytes / 4;
  const uint64_t read_budget = 2 * block;
  const uint64_t most = DecodedBlockCache::kThrashBudgetBytes;
  // Rounds over this many blocks, within an allowance (what a read's plan
  // leaves of kThrashBudgetBytes) of this many bytes.
  const std::pair<uint64_t, uint64_t> cases[] = {
      {16, most}, {most / block, most}, {2 * most / block, most}, {16, 8 * block}};
  for (const auto& [blocks, allowance] : cases) {
    DecodedBlockCache cache;
    uint64_t decodes = 0;
    const uint64_t rounds = 8;
    for (uint64_t round = 0; round < rounds; ++round) {
      for (uint64_t i = 0; i < blocks; ++i) {
        if (!cache.find(3, i, 1).empty()) continue;
        cache.commit(cache.reserve(block, 8, read_budget, allowance), 3, i, rounds + 1, 1);
        ++decodes;
      }
    }
    EXPECT_LE(cache.peak_bytes(), allowance) << blocks;
    if (blocks * block <= allowance) {
      EXPECT_LE(decodes, 2 * blocks) << blocks;
    } else {
      // Past the allowance, once the read has come back (the second round),
      // each round finds all the blocks the allowance holds but a few.
      const uint64_t missed = blocks - allowance / block + 2;
      EXPECT_LE(decodes, 2 * blocks + (rounds - 2) * missed) << blocks;
    }
    // Without ever coming back to a block, the read's budget holds.
    cache.forget_all();
    for (uint64_t i = 0; i < blocks; ++i) {
      cache.commit(cache.reserve(block, 8, read_budget, allowance), 3, i, 2, 1);
    }
    EXPECT_LE(cache.held_bytes(), std::max(read_budget, DecodedBlockCache::kBudgetBytes));
  }
}

// Pieces that overlap, sweeping forward (parts of one input folded in turn):
// a block's count runs out before the last piece that reads it comes, so
// once let go as done it is decoded again. Read in order, it is kept as
// done and let go among the most recent, rather than waiting for the rest
// of a count that never runs out, which would hold up to the read's budget.
TEST(DecodedBlockCache, KeepsBlocksComeBackToInAnOrderedReadAsDone) {
  const uint64_t block = DecodedBlockCache::kBudgetBytes / 4;
  const uint64_t blocks = 64;
  const uint64_t read_budget = blocks * block;
  for (const bool in_order : {false, true}) {
    DecodedBlockCache cache;
    if (in_order) cache.set_reads_in_order(block);
    uint64_t decodes = 0;
    auto take = [&](uint64_t i) {
      if (!cache.find(5, i, 2).empty()) return;
      cache.commit(cache.reserve(block, 8, read_budget), 5, i, 4, 2);
      ++decodes;
    };
    // Three pieces take half of each block: two together, the third six
    // blocks behind.
    for (uint64_t i = 0; i < blocks + 6; ++i) {
      if (i < blocks) {
        take(i);
        take(i);
      }
      if (i >= 6) take(i - 6);
    }
    EXPECT_EQ(decodes, 2 * blocks) << in_order;
    if (in_order) {
      EXPECT_LE(cache.peak_bytes(), DecodedBlockCache::kBudgetBytes + block);
    } else {
      EXPECT_GT(cache.peak_bytes(), blocks / 2 * block);
    }
  }
}

// A read that only expects to come back (its plan asks a leaf for parts
// that share blocks) but goes a few times over a few blocks and then on to
// others, never back, decodes each block once however many more blocks than
// its allowance it meets: the blocks it used last are those it needs next.
TEST(DecodedBlockCache, BlocksUsedAFewTimesInAShortWhileAreDecodedOnceWhenReturnsAreOnlyExpected) {
  const uint64_t block = DecodedBlockCache::kBudgetBytes / 4;
  const uint64_t allowance = 8 * block;
  DecodedBlockCache cache;
  cache.expect_returns();
  uint64_t decodes = 0;
  const uint64_t blocks = 64;
  const uint64_t together = 4;
  for (uint64_t first = 0; first < blocks; first += together) {
    for (int pass = 0; pass < 3; ++pass) {
      for (uint64_t i = first; i < first + together; ++i) {
        if (!cache.find(5, i, 1).empty()) continue;
        // Each pass takes a part of the block: it stays waiting.
        cache.commit(cache.reserve(block, 8, block, allowance), 5, i, 10, 1);
        ++decodes;
      }
    }
  }
  EXPECT_EQ(decodes, blocks);
  EXPECT_LE(cache.peak_bytes(), allowance);
}

struct ViewCase {
  std::string name;
  std::function<ArrayRef(ArrayRef)> make;
  std::vector<uint64_t> shape;
  // Row-major element number of the input shown at view element k.
  std::function<uint64_t(uint64_t)> source_of;
};

// f64 values equal to their row-major element number.
ArrayRef numbered_compact(std::span<const uint64_t> shape, std::span<const uint32_t> block) {
  std::vector<double> values(product(shape));
  for (size_t i = 0; i < values.size(); ++i) values[i] = double(i);
  return new_array(make_compact(std::as_bytes(std::span(values)),
                                        canonical_dtype(ScalarKind::F64), shape, block));
}

// Reads the whole view into a row-major vector the way the module does.
std::vector<double> read_whole(const ArrayRef& view, ReadContext& ctx) {
  const std::span<const uint64_t> shape = view.meta().shape.span();
  std::vector<double> got(product(shape));
  Region region = Region::with_len(shape.size());
  StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(shape.size());
  int64_t stride = sizeof(double);
  for (size_t d = shape.size(); d-- > 0;) {
    region[d] = Range{0, shape[d]};
    strides[d] = stride;
    stride *= int64_t(shape[d]);
  }
  StridedBuf out =
      StridedBuf::writable_borrow(std::as_writable_bytes(std::span(got)), strides.span());
  Status status = read_array_region(view, region.span(), ctx, out);
  EXPECT_TRUE(status.has_value()) << status.error().message();
  return got;
}

// Reshapes, a roll and a flip of the last dimension cut the blocks of a
// 48 x 200 array (300 blocks of 4 x 8) in many places; one read of each
// decodes each block once.
TEST(DecodedBlockCache, ViewReadsDecodeEveryBlockOnce) {
  const uint64_t rows = 48, cols = 200;
  const std::vector<uint64_t> shape = {rows, cols};
  const std::vector<uint32_t> block = {4, 8};
  const ArrayRef source = numbered_compact(shape, block);
  auto reshape = [](std::vector<uint64_t> extents) {
    return [extents](ArrayRef a) {
      return new_array(Reshape::create(a, extents).value());
    };
  };
  auto same = [](uint64_t k) { return k; };
  const std::vector<ViewCase> cases = {
      {"flatten", reshape({rows * cols}), {rows * cols}, same},
      {"(48, 2, 100)", reshape({rows, 2, 100}), {rows, 2, 100}, same},
      {"(96, 100)", reshape({96, 100}), {96, 100}, same},
      {"(75, 128)", reshape({75, 128}), {75, 128}, same},
      {"flatten of (96, 100)",
       [&](ArrayRef a) {
         return reshape({rows * cols})(reshape({96, 100})(a));
       },
       {rows * cols},
       same},
      {"roll 3 of dim 1",
       [](ArrayRef a) { return new_array(Roll::create(a, 3, 1).value()); }, shape,
       [&](uint64_t k) { return k / cols * cols + (k % cols + cols - 3) % cols; }},
      {"flip of dim 1",
       [](ArrayRef a) {
         const uint64_t dims[] = {1};
         return new_array(Flip::create(a, dims).value());
       },
       shape, [&](uint64_t k) { return k / cols * cols + (cols - 1 - k % cols); }},
  };
  for (const ViewCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ArrayRef view = c.make(source);
    ASSERT_EQ(
        std::vector<uint64_t>(view.meta().shape.span().begin(), view.meta().shape.span().end()),
        c.shape);
    ReadContext ctx;
    const std::vector<double> got = read_whole(view, ctx);
    for (uint64_t k = 0; k < got.size(); ++k) {
      ASSERT_EQ(got[k], double(c.source_of(k))) << "element " << k;
    }
    EXPECT_EQ(ctx.blocks_decoded(), 300u);
    EXPECT_LE(ctx.block_cache().peak_bytes(), DecodedBlockCache::kBudgetBytes);
    ctx.end_read();
    // The read is over: no block stays known, one block's memory stays.
    const uint64_t id = dynamic_cast<const Compact&>(source.as_storage()).cache_source();
    for (uint64_t i = 0; i < 300; ++i) ASSERT_TRUE(ctx.block_cache().find(id, i).empty());
    EXPECT_LE(ctx.block_cache().held_bytes(), 4 * 8 * sizeof(double));
  }
}

// A flatten read of a many-block array decodes each block once. The memory
// it adds stays a small constant while a row of blocks fits the cache: each
// block is done before the pieces move on, and its memory serves the next.
// A row of blocks larger than that is kept whole, within the 8 MiB the read
// produces.
TEST(DecodedBlockCache, AFlattenReadOfAManyBlockArrayDecodesEachBlockOnce) {
  struct Case {
    std::vector<uint64_t> shape;
    std::vector<uint32_t> block;
    uint64_t cache_bytes;  // the most the cache may hold
    uint64_t blocks;
  };
  const uint64_t output_bytes = uint64_t{8} << 20;
  const Case cases[] = {
      {{64, 16384}, {8, 512}, DecodedBlockCache::kBudgetBytes, 256},  // rows of 32 blocks, 1 MiB
      {{8, 131072}, {8, 256}, output_bytes, 512},                 // one row of 512 blocks, 8 MiB
  };
  for (const Case& c : cases) {
    const ArrayRef source = numbered_compact(c.shape, c.block);
    const ArrayRef flat =
        new_array(Reshape::create(source, std::vector{product(c.shape)}).value());
    ReadContext ctx;
    std::vector<double> got;
    int64_t held = 0, peak = 0;
    {
      AllocRecorder recorder;
      got = read_whole(flat, ctx);
      for (const AllocEvent& event : recorder.events()) {
        held += event.kind == AllocEvent::Kind::Alloc ? int64_t(event.size) : -int64_t(event.size);
        peak = std::max(peak, held);
      }
    }
    for (uint64_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], double(k)) << "element " << k;
    // The cache, plus a scratch block and the pieces' boxes.
    EXPECT_LE(uint64_t(peak), c.cache_bytes + (uint64_t{1} << 20));
    EXPECT_LE(ctx.block_cache().peak_bytes(), c.cache_bytes);
    EXPECT_EQ(ctx.blocks_decoded(), c.blocks);
  }
}

// A flatten or reshape of a transposed, permuted or column-blocked array
// cuts every block in each of its pieces: each piece of the read takes a
// part of every block. The read keeps the blocks it has started (in at most
// its own output's bytes), so each block is decoded once, also when the view
// is summed or compacted.
TEST(DecodedBlockCache, ReshapesOfBlocksCutByEveryPieceDecodeEachBlockOnce) {
  struct Case {
    std::string name;
    std::vector<uint64_t> shape;
    std::vector<uint32_t> block;
    std::vector<uint64_t> perm;  // none: no permute under the reshape
    std::vector<uint64_t> extents;
  };
  const uint64_t n = 1024;  // 8 MiB of f64: more than the cache keeps for a small read
  const std::vector<Case> cases = {
      {"transpose, flatten", {n, n}, {4, 1024}, {1, 0}, {n * n}},
      {"permute (2, 0, 1), flatten", {64, 128, 128}, {1, 32, 128}, {2, 0, 1}, {n * n}},
      {"permute (2, 0, 1), reshape (s * s, s)", {64, 128, 128}, {1, 32, 128}, {2, 0, 1},
       {128 * 64, 128}},
      {"column blocks, flatten", {n, n}, {1024, 8}, {}, {n * n}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ArrayRef source = numbered_compact(c.shape, c.block);
    uint64_t blocks = 1;
    for (size_t d = 0; d < c.shape.size(); ++d) blocks *= c.shape[d] / c.block[d];
    std::vector<uint64_t> permuted_shape = c.shape;
    ArrayRef input = source;
    if (!c.perm.empty()) {
      input = new_array(PermuteDims::create(source, c.perm).value());
      for (size_t d = 0; d < c.perm.size(); ++d) permuted_shape[d] = c.shape[c.perm[d]];
    }
    const ArrayRef view = new_array(Reshape::create(input, c.extents).value());
    // The view's elements in order walk the permuted source row-major: each
    // holds the source's row-major element number, stepped along with an
    // index over the permuted shape (found again for each element, it took
    // most of the unoptimised builds' time).
    const size_t ndim = c.shape.size();
    std::vector<int64_t> source_steps(ndim), steps(ndim);
    int64_t source_step = 1;
    for (size_t d = ndim; d-- > 0;) {
      source_steps[d] = source_step;
      source_step *= static_cast<int64_t>(c.shape[d]);
    }
    for (size_t d = 0; d < ndim; ++d) steps[d] = source_steps[c.perm.empty() ? d : c.perm[d]];
    const uint64_t count = product(c.shape);

    ReadContext ctx;
    const std::vector<double> got = read_whole(view, ctx);
    std::optional<uint64_t> first_wrong;
    uint64_t k = 0;
    testing::for_each_offset<1>(permuted_shape, {std::span<const int64_t>(steps)},
                                [&](std::span<const uint64_t>, const std::array<int64_t, 1>& at) {
                                  if (!first_wrong && got[k] != double(at[0])) first_wrong = k;
                                  ++k;
                                });
    ASSERT_FALSE(first_wrong.has_value()) << "element " << *first_wrong;
    EXPECT_EQ(ctx.blocks_decoded(), blocks);
    EXPECT_LE(ctx.block_cache().peak_bytes(), count * sizeof(double));
    ctx.end_read();

    // The sum of every element reads the view once.
    {
      std::vector<uint64_t> all(c.extents.size());
      std::iota(all.begin(), all.end(), 0);
      const ArrayRef sum = new_reduction_array(ReductionKind::Sum, view, all).value();
      ReadContext summing;
      double total = 0;
      StridedBuf out = StridedBuf::writable_borrow(
          std::as_writable_bytes(std::span(&total, 1)), std::span<const int64_t>());
      ASSERT_TRUE(read_array_region(sum, std::span<const Range>(), summing, out).has_value());
      EXPECT_EQ(total, double(count) * double(count - 1) / 2);  // integers below 2^53: exact
      EXPECT_LE(summing.blocks_decoded(), 2 * blocks);
    }

    // Compaction reads the view block by block of the new array.
    {
      ArrayParams params;
      ReadContext compacting;
      const ArrayRef compacted =
          new_array(compact_storage_from_array(view, params, compacting).value());
      EXPECT_LE(compacting.blocks_decoded(), 2 * blocks);
      ReadContext reading;
      EXPECT_EQ(read_whole(compacted, reading), got);
    }
  }
}

// A read of part of such a view keeps the blocks it meets as long as they fit
// in its output: the second half of `c.T.flatten()` for a 2048 x 1024 c
// takes the right column of 4 x 512 blocks (8 MiB), each piece a part of
// every one of them, and decodes each once.
TEST(DecodedBlockCache, APartialReshapeOfATransposeDecodesEachBlockItMeetsOnce) {
  const uint64_t rows = 2048, cols = 1024;
  const uint64_t shape[] = {rows, cols};
  const uint32_t block[] = {4, 512};
  const ArrayRef source = numbered_compact(shape, block);
  const uint64_t perm[] = {1, 0};
  const ArrayRef flat = new_array(
      Reshape::create(new_array(PermuteDims::create(source, perm).value()),
                      std::vector{rows * cols})
          .value());
  const uint64_t first_column = cols / 2;
  std::vector<double> part((cols - first_column) * rows);
  const int64_t stride = sizeof(double);
  StridedBuf out = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(part)),
                                               std::span<const int64_t>(&stride, 1));
  const Range region[] = {{first_column * rows, cols * rows}};
  ReadContext ctx;
  ASSERT_TRUE(read_array_region(flat, region, ctx, out).has_value());
  for (uint64_t k = 0; k < part.size(); ++k) {
    const uint64_t column = first_column + k / rows, row = k % rows;
    ASSERT_EQ(part[k], double(row * cols + column)) << "element " << k;
  }
  EXPECT_EQ(ctx.blocks_decoded(), rows / 4);
  EXPECT_LE(ctx.block_cache().peak_bytes(), part.size() * sizeof(double));
}

// A chain of views is read in one call, which answers Ctrl-C as its blocks
// go: the flatten of a transposed 32 MiB array outlasts the interval between
// checks, and the check's error ends the read.
TEST(DecodedBlockCache, AViewReadInOneCallAnswersTheInterruptCheck) {
  const uint64_t n = 2048;
  const uint64_t shape[] = {n, n};
  const uint32_t block[] = {2, 2048};
  const ArrayRef source = numbered_compact(shape, block);
  const uint64_t perm[] = {1, 0};
  const ArrayRef flat = new_array(
      Reshape::create(new_array(PermuteDims::create(source, perm).value()), std::vector{n * n})
          .value());
  ReadContext ctx;
  static int checks = 0;
  ctx.set_interrupt_check([]() -> Status {
    ++checks;
    return fail(ErrorKind::Interrupted, "stop");
  });
  std::vector<double> got(n * n);
  const int64_t stride = sizeof(double);
  StridedBuf out = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(got)),
                                               std::span<const int64_t>(&stride, 1));
  const Range region[] = {{0, n * n}};
  const Status status = read_array_region(flat, region, ctx, out);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), ErrorKind::Interrupted);
  EXPECT_EQ(checks, 1);
  EXPECT_LT(ctx.blocks_decoded(), n / 2);
}

// A leaf that the chain reads along two paths keeps its blocks for the second
// read of each piece: `(a - b) * (a + b)` decodes every block of a and b
// once, also through many levels of reuse.
TEST(DecodedBlockCache, LeavesReadAlongTwoPathsDecodeEachBlockOnce) {
  const uint64_t shape[] = {64, 16384};
  const uint32_t block[] = {8, 512};
  const ArrayRef a = numbered_compact(shape, block);
  const ArrayRef b = numbered_compact(shape, block);
  auto node = [](ArithOp op, ArrayRef x, ArrayRef y) {
    return new_arith_array(op, std::move(x), std::move(y), ScalarKind::F64).value();
  };
  const ArrayRef chain = node(ArithOp::Multiply, node(ArithOp::Subtract, a, b),
                              node(ArithOp::Add, a, b));
  ReadContext ctx;
  const std::vector<double> got = read_whole(chain, ctx);
  for (uint64_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], 0.0) << "element " << k;
  EXPECT_EQ(ctx.blocks_decoded(), 2 * 256u);

  // Every level reads its input twice: 64 reads of `a` per piece, each
  // block still decoded once.
  ArrayRef doubled = a;
  for (int level = 0; level < 6; ++level) doubled = node(ArithOp::Add, doubled, doubled);
  ReadContext deep;
  const std::vector<double> sums = read_whole(doubled, deep);
  EXPECT_EQ(sums[3], std::ldexp(3.0, 6));
  EXPECT_EQ(deep.blocks_decoded(), 256u);
}

// A tile reads its input once however many copies a read spans, also when
// the region starts and ends inside copies, and when a copy is larger than
// the read size (the read is cut into pieces): each block is decoded once.
TEST(DecodedBlockCache, ATileDecodesEachBlockOncePerRead) {
  struct Case {
    std::vector<uint64_t> shape;
    std::vector<uint32_t> block;
    uint64_t dim;
  };
  const Case cases[] = {
      {{48, 200}, {4, 8}, 0},
      {{48, 200}, {4, 8}, 1},
      {{4, uint64_t{1} << 18}, {4, 8192}, 1},  // 8 MiB a copy
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dim);
    const ArrayRef source = numbered_compact(c.shape, c.block);
    const uint64_t blocks = product(c.shape) / (uint64_t{c.block[0]} * c.block[1]);
    const ArrayRef tiled = new_array(Tile::create(source, 4, c.dim).value());
    const uint64_t n = c.shape[c.dim];
    // The whole view, then ranges starting and ending inside copies.
    for (const Range range : {Range{0, 4 * n}, Range{n / 2, 3 * n + 5}, Range{1, 2 * n + 1}}) {
      Region region = Region::with_len(2);
      region[0] = Range{0, c.shape[0]};
      region[1] = Range{0, c.shape[1]};
      region[c.dim] = range;
      const uint64_t rows = region[0].len(), cols = region[1].len();
      std::vector<double> got(rows * cols);
      const int64_t strides[] = {int64_t(cols * sizeof(double)), int64_t(sizeof(double))};
      StridedBuf out = StridedBuf::writable_borrow(std::as_writable_bytes(std::span(got)), strides);
      ReadContext ctx;
      const Status status = read_array_region(tiled, region.span(), ctx, out);
      ASSERT_TRUE(status.has_value()) << status.error().message();
      for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t k = 0; k < cols; ++k) {
          uint64_t index[] = {region[0].begin + r, region[1].begin + k};
          index[c.dim] %= n;
          ASSERT_EQ(got[r * cols + k], double(index[0] * c.shape[1] + index[1]))
              << "element " << r << ", " << k;
        }
      }
      EXPECT_EQ(ctx.blocks_decoded(), blocks);
    }
  }
}

// A read context takes a decompression context only when its read decodes,
// and the contexts of finished reads serve later ones: making one costs far
// more than a small read.
TEST(ReadContext, MakesADecompressionContextOnlyWhenNoneIsIdle) {
  const uint64_t shape[] = {16, 64};
  const uint32_t block[] = {8, 32};
  const ArrayRef source = numbered_compact(shape, block);
  const uint64_t before = ReadContext::dctxs_created();
  {
    ReadContext unused;
    EXPECT_EQ(ReadContext::dctxs_created(), before);
  }
  for (int read = 0; read < 4; ++read) {
    ReadContext ctx;
    const std::vector<double> got = read_whole(source, ctx);
    EXPECT_EQ(got[17], 17.0);
    EXPECT_EQ(ctx.blocks_decoded(), 4u);
  }
  EXPECT_LE(ReadContext::dctxs_created(), before + 1);
}

}  // namespace
}  // namespace voq::testing
