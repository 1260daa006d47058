/*
 * Checks how the elementwise pipeline cuts, merges and stages runs, and that the values come out
 * right. The run_affine (3x + 1, u32 into u64) and run_add helpers run one operation and return
 * the kernel calls logged, which tests compare by variant and element count. In a variant name the
 * first letter stands for the inputs and the second for the output, c for contiguous and s for
 * strided. Pool and allocation counters show what was staged, and random layouts are compared with
 * values computed element by element.
 */
#include "ops/elementwise/pipeline.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "ops/elementwise/elementwise_testing.h"
#include "ops/elementwise/staging.h"
#include "read_context.h"
#include "util/aligned_alloc.h"

namespace voq {
namespace {

using testing::kAddKernels;
using testing::kAffineKernels;
using testing::kernel_log;
using testing::KernelCall;
using testing::u32;

const Dtype& u64() {
  return testing::u64_dtype();
}

OperandView view_over(const std::vector<uint32_t>& items, std::span<const int64_t> strides,
                      size_t first = 0) {
  const auto* bytes = reinterpret_cast<const std::byte*>(items.data() + first);
  return OperandView(
      StridedBuf::read_only_view(std::span(bytes, (items.size() - first) * 4), strides), u32());
}

template <class T>
T load_item(const std::byte* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

std::vector<uint32_t> iota_items(size_t n, uint32_t start = 1) {
  std::vector<uint32_t> items(n);
  std::iota(items.begin(), items.end(), start);
  return items;
}

// Runs the affine test operation over `extents`, input and output at the
// given strides (output dense in `out_items` u64 slots, guarded by 0xEE).
std::vector<KernelCall> run_affine(const std::vector<uint32_t>& in,
                                   std::span<const int64_t> in_strides,
                                   std::vector<uint64_t>& out_items,
                                   std::span<const int64_t> out_strides,
                                   std::span<const uint64_t> extents) {
  // The log is shared between runs, so it is emptied first and the result holds the calls of this
  // run only.
  kernel_log().clear();
  StridedBuf out = StridedBuf::writable_borrow(
      std::as_writable_bytes(std::span(out_items)), out_strides);
  OperandView input = view_over(in, in_strides);
  KernelContext kc;
  BufPool pool;
  run_unary_pipeline(out, u64(), input, kc, kAffineKernels, extents, pool);
  EXPECT_EQ(pool.outstanding(), 0u);
  return kernel_log();
}

TEST(Pipeline, RunsAreCutIntoPiecesOfAtMost8192) {
  struct Case {
    uint64_t n;
    std::vector<uint64_t> counts;
  };
  // Counts are full pieces of 8192 and then the rest: 20000 - 2 * 8192 = 3616. Input and output
  // are dense, so the pipeline takes its path without a plan, which must cut runs in the same way.
  for (const Case& c : {Case{8192, {8192}}, Case{8193, {8192, 1}}, Case{20000, {8192, 8192, 3616}},
                        Case{1, {1}}}) {
    const std::vector<uint32_t> in = iota_items(c.n);
    std::vector<uint64_t> out(c.n);
    const uint64_t extents[] = {c.n};
    const int64_t in_strides[] = {4};
    const int64_t out_strides[] = {8};
    const auto calls = run_affine(in, in_strides, out, out_strides, extents);
    std::vector<KernelCall> expected;
    for (uint64_t count : c.counts) expected.push_back({"cc", count});
    EXPECT_EQ(calls, expected) << c.n;
    for (uint64_t i = 0; i < c.n; ++i) ASSERT_EQ(out[i], uint64_t{in[i]} * 3 + 1) << i;
  }
}

TEST(Pipeline, EmptyRegionCallsNothingAndLeavesTheOutput) {
  const std::vector<uint32_t> in = iota_items(8);
  // A filler that would show a stray write: the zero extent must end the call before the kernel is
  // reached.
  std::vector<uint64_t> out(8, 0xEEEEEEEEEEEEEEEE);
  const uint64_t extents[] = {4, 0, 2};
  const int64_t in_strides[] = {8, 8, 4};
  const int64_t out_strides[] = {16, 16, 8};
  EXPECT_TRUE(run_affine(in, in_strides, out, out_strides, extents).empty());
  for (uint64_t v : out) EXPECT_EQ(v, 0xEEEEEEEEEEEEEEEE);
}

TEST(Pipeline, ZeroDAndAllOnesMakeOneContiguousCallOfOne) {
  const std::vector<uint32_t> in = {41};
  for (std::vector<uint64_t> extents : {std::vector<uint64_t>{}, std::vector<uint64_t>{1, 1, 1}}) {
    // One slot is enough: with no extents, or extents of 1, the element count is the empty product
    // 1. The result is 41 * 3 + 1 = 124.
    std::vector<uint64_t> out(1);
    // Strides along extent-1 dimensions never matter.
    const std::vector<int64_t> in_strides(extents.size(), 12);
    const std::vector<int64_t> out_strides(extents.size(), 40);
    const auto calls = run_affine(in, in_strides, out, out_strides, extents);
    EXPECT_EQ(calls, (std::vector<KernelCall>{{"cc", 1}}));
    EXPECT_EQ(out[0], 124u);
  }
}

TEST(Pipeline, DimensionNoSideMovesAlongIsEvaluatedOnce) {
  const std::vector<uint32_t> in = iota_items(100);
  std::vector<uint64_t> out(100);
  const uint64_t extents[] = {5, 100};
  // Both sides have stride 0 along the extent of 5, so the pipeline shrinks it to 1: 100 elements
  // are computed, not 500, and the last is 100 * 3 + 1 = 301.
  const int64_t in_strides[] = {0, 4};
  const int64_t out_strides[] = {0, 8};
  EXPECT_EQ(run_affine(in, in_strides, out, out_strides, extents),
            (std::vector<KernelCall>{{"cc", 100}}));
  EXPECT_EQ(out[99], 301u);
}

TEST(Pipeline, ContiguousDimensionsMergeIntoOneRun) {
  const std::vector<uint32_t> in = iota_items(6);
  std::vector<uint64_t> out(6);
  const uint64_t extents[] = {2, 3};
  // Rows touch on both sides: 3 * 4 = 12 bytes of input and 3 * 8 = 24 of output equal the outer
  // strides, so two rows form one run of 6.
  const int64_t in_strides[] = {12, 4};
  const int64_t out_strides[] = {24, 8};
  EXPECT_EQ(run_affine(in, in_strides, out, out_strides, extents),
            (std::vector<KernelCall>{{"cc", 6}}));
  // A 5-d region whose dimensions all merge is one run as well.
  const std::vector<uint32_t> in5 = iota_items(32);
  std::vector<uint64_t> out5(32);
  const uint64_t extents5[] = {2, 2, 2, 2, 2};
  EXPECT_EQ(run_affine(in5, testing::row_major(extents5, 4), out5, testing::row_major(extents5, 8),
                       extents5),
            (std::vector<KernelCall>{{"cc", 32}}));
  // Extent-1 dimensions merge whatever their strides; padded rows do not.
  const uint64_t extents_ones[] = {1, 2, 1, 3};
  const int64_t in_ones[] = {-100, 12, 7, 4};
  const int64_t out_ones[] = {5, 24, -3, 8};
  // Clears the results of the earlier run, which would otherwise satisfy the check below.
  std::fill(out.begin(), out.end(), 0);
  EXPECT_EQ(run_affine(in, in_ones, out, out_ones, extents_ones),
            (std::vector<KernelCall>{{"cc", 6}}));
  EXPECT_EQ(out, (std::vector<uint64_t>{4, 7, 10, 13, 16, 19}));
  const std::vector<uint32_t> padded = iota_items(8);
  // Rows start 16 bytes apart but only 12 are read, so the fourth item of each is skipped. The
  // second row reads 5, 6, 7 and gives 16, 19, 22, in a call of its own.
  const int64_t in_padded[] = {16, 4};
  std::fill(out.begin(), out.end(), 0);
  EXPECT_EQ(run_affine(padded, in_padded, out, out_strides, extents),
            (std::vector<KernelCall>{{"cc", 3}, {"cc", 3}}));
  EXPECT_EQ(out, (std::vector<uint64_t>{4, 7, 10, 16, 19, 22}));
}

TEST(Pipeline, FlagsReachTheirVariants) {
  struct Case {
    int64_t in_step;   // items
    int64_t out_step;  // items
    const char* variant;
  };
  for (const Case& c : {Case{1, 1, "cc"}, Case{2, 1, "sc"}, Case{1, 3, "cs"}, Case{2, 3, "ss"}}) {
    const std::vector<uint32_t> in = iota_items(40);
    std::vector<uint64_t> out(60, 0);
    const uint64_t extents[] = {20};
    const int64_t in_strides[] = {4 * c.in_step};
    const int64_t out_strides[] = {8 * c.out_step};
    EXPECT_EQ(run_affine(in, in_strides, out, out_strides, extents),
              (std::vector<KernelCall>{{c.variant, 20}}));
    for (int64_t i = 0; i < 20; ++i) {
      ASSERT_EQ(out[static_cast<size_t>(i * c.out_step)],
                uint64_t{in[static_cast<size_t>(i * c.in_step)]} * 3 + 1);
    }
  }
}

// Binary add of two views into a dense u32 output; returns the calls.
std::vector<KernelCall> run_add(const OperandView& a, const OperandView& b,
                                std::span<const uint64_t> extents, std::vector<uint32_t>& out,
                                std::span<const int64_t> out_strides, BufPool& pool) {
  kernel_log().clear();
  StridedBuf dest =
      StridedBuf::writable_borrow(std::as_writable_bytes(std::span(out)), out_strides);
  std::array<OperandView, 2> views = {
      OperandView(StridedBuf::read_only_view(a.buf().data(), a.strides()), u32()),
      OperandView(StridedBuf::read_only_view(b.buf().data(), b.strides()), u32())};
  KernelContext kc;
  run_binary_pipeline(dest, u32(), views, kc, kAddKernels, extents, pool);
  return kernel_log();
}

TEST(Pipeline, BroadcastInputsAreStagedOnlyWhenThatMakesEverySideContiguous) {
  struct Case {
    uint64_t n;
    int64_t left_step;  // items
    std::vector<KernelCall> calls;
    size_t staging_allocs;
  };
  // Staging needs a run of at least 64 elements and a result where no side stays strided. So 63
  // elements keep the scalar strided, and a left input with step 2 rules staging out at 100.
  for (const Case& c : {Case{100, 1, {{"cc", 100}}, 1}, Case{63, 1, {{"sc", 63}}, 0},
                        Case{100, 2, {{"sc", 100}}, 0}}) {
    const std::vector<uint32_t> left = iota_items(2 * c.n);
    const std::vector<uint32_t> right = {1000};
    const int64_t left_strides[] = {4 * c.left_step};
    const int64_t zero[] = {0};
    const int64_t dense[] = {4};
    const uint64_t extents[] = {c.n};
    std::vector<uint32_t> out(c.n);
    BufPool pool;
    // Set up before the run, with a new pool that has no block to hand out again, so a staged
    // input shows as one allocation.
    AllocRecorder allocs;
    EXPECT_EQ(run_add(view_over(left, left_strides), view_over(right, zero), extents, out, dense,
                      pool),
              c.calls)
        << c.n;
    EXPECT_EQ(allocs.alloc_count(), c.staging_allocs) << c.n;
    EXPECT_EQ(pool.outstanding(), 0u);
    for (uint64_t i = 0; i < c.n; ++i) {
      ASSERT_EQ(out[i], left[static_cast<size_t>(i) * static_cast<size_t>(c.left_step)] + 1000);
    }
  }
}

// A staged run is filled once per read, and only as long as a piece that
// reads it: its cost does not grow with the run's length.
TEST(Pipeline, TwoScalarsFillTheirStagingOnceForAllPieces) {
  const std::vector<uint32_t> a = {7};
  const std::vector<uint32_t> b = {5};
  const int64_t zero[] = {0};
  const int64_t dense[] = {4};
  const uint64_t extents[] = {10000};
  std::vector<uint32_t> out(10000);
  BufPool pool;
  AllocRecorder allocs;
  // Both inputs are staged, and the staging buffers limit the pieces. Each block must stay within
  // STAGING_RUN_BYTES, though 10000 items would take 40000 bytes.
  EXPECT_EQ(run_add(view_over(a, zero), view_over(b, zero), extents, out, dense, pool),
            testing::pieces("cc", 10000, STAGING_RUN_BYTES / 4));
  ASSERT_EQ(allocs.alloc_count(), 2u);
  for (const AllocEvent& event : allocs.events()) EXPECT_LE(event.size, STAGING_RUN_BYTES);
  for (uint32_t v : out) ASSERT_EQ(v, 12u);
  // A strided output stages nothing.
  std::vector<uint32_t> wide(20000);
  // An output step of two items keeps the output strided whatever the inputs do, so staging has
  // nothing to gain and the pieces go back to 8192 and 10000 - 8192 = 1808.
  const int64_t spaced[] = {8};
  EXPECT_EQ(run_add(view_over(a, zero), view_over(b, zero), extents, wide, spaced, pool),
            (std::vector<KernelCall>{{"ss", 8192}, {"ss", 1808}}));
}

TEST(Pipeline, StagingIsRefilledWhenTheBroadcastElementChanges) {
  // Right input broadcast along the inner dimension, moving along the outer.
  const std::vector<uint32_t> left = iota_items(3 * 70);
  // One value per row, so the rows cannot merge and the staged copy must be refilled for each. A
  // stale copy would add 100 again in the second row, where 200 is due. Rows of 70 are long enough
  // to be staged.
  const std::vector<uint32_t> right = {100, 200, 300};
  const int64_t left_strides[] = {280, 4};
  const int64_t right_strides[] = {4, 0};
  const uint64_t extents[] = {3, 70};
  std::vector<uint32_t> out(3 * 70);
  const int64_t dense[] = {280, 4};
  BufPool pool;
  EXPECT_EQ(run_add(view_over(left, left_strides), view_over(right, right_strides), extents, out,
                    dense, pool),
            (std::vector<KernelCall>{{"cc", 70}, {"cc", 70}, {"cc", 70}}));
  for (size_t r = 0; r < 3; ++r) {
    for (size_t i = 0; i < 70; ++i) ASSERT_EQ(out[r * 70 + i], left[r * 70 + i] + right[r]);
  }
}

TEST(Pipeline, PlanStagingRules) {
  struct Case {
    std::vector<int64_t> strides;
    std::vector<bool> contiguous;
    uint64_t extent;
    std::vector<bool> stage;
  };
  // Side 0 is the output. The first two cases sit on either side of the 64-element limit. The next
  // two have a strided output or a strided moving input, which staging cannot fix, so the
  // broadcast side stays as it is. The last three cover two scalars, one input and no input.
  const Case cases[] = {
      {{4, 4, 0}, {true, true, false}, 64, {false, false, true}},
      {{4, 4, 0}, {true, true, false}, 63, {false, false, false}},
      {{8, 4, 0}, {false, true, false}, 100, {false, false, false}},
      {{4, 8, 0}, {true, false, false}, 100, {false, false, false}},
      {{4, 0, 0}, {true, false, false}, 100, {false, true, true}},
      {{4, 0}, {true, false}, 100, {false, true}},
      {{4}, {true}, 100, {false}},
  };
  for (const Case& c : cases) {
    std::array<bool, 3> stage{};
    // Plain arrays because a std::vector<bool> packs its flags and cannot be viewed as a span of
    // bool.
    std::array<bool, 3> contiguous{};
    std::copy(c.contiguous.begin(), c.contiguous.end(), contiguous.begin());
    plan_staging(std::span(stage).first(c.strides.size()), c.strides,
                 std::span<const bool>(contiguous).first(c.strides.size()), c.extent);
    EXPECT_EQ(std::vector<bool>(stage.begin(), stage.begin() + c.strides.size()), c.stage);
  }
}

// Random regions of up to 6 dimensions, inputs permuted, reversed, spaced
// out and broadcast, into caller buffers and into new ones: every element
// equals the reference, whatever plan, driver and variant ran.
TEST(Pipeline, RandomLayoutsMatchTheReference) {
  std::mt19937_64 rng(12);
  auto pick = [&](uint64_t lo, uint64_t hi) {
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
  };
  auto random_array = [&](const std::vector<uint64_t>& extents) {
    std::vector<size_t> order(extents.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<testing::DimLayout> layouts;
    for (size_t d = 0; d < extents.size(); ++d) {
      // Layout value 0 is taken half the time, 1 and 2 a quarter each.
      layouts.push_back(static_cast<testing::DimLayout>(pick(0, 5) < 3 ? 0 : pick(1, 2)));
    }
    return testing::StridedArray(extents, order, layouts, pick(1, 2), rng);
  };
  for (int iteration = 0; iteration < 300; ++iteration) {
    std::vector<uint64_t> extents(pick(0, 6));
    // About one extent in 13 becomes 0 or 1, which covers empty regions and dimensions whose
    // strides must not matter; the rest are 2 to 9.
    for (uint64_t& e : extents) e = pick(0, 12) == 0 ? pick(0, 1) : pick(2, 9);
    // Lengths from 60 to 140 fall on both sides of the 64-element staging limit.
    if (!extents.empty() && pick(0, 3) == 0) extents.back() = pick(60, 140);
    const testing::StridedArray a = random_array(extents);
    const testing::StridedArray b = random_array(extents);
    const bool binary = pick(0, 1) == 1;
    const bool caller = pick(0, 1) == 1;

    // Declared ahead of out, whose pooled block returns to this context's pool when out is
    // destroyed.
    ReadContext ctx;
    std::array<OperandView, 2> views = {OperandView(a.view(), u32()), OperandView(b.view(), u32())};
    const Dtype& out_dtype = binary ? u32() : u64();
    std::vector<std::byte> dest_bytes;
    std::optional<StridedBuf> dest;
    if (caller) {
      // A reversed row-major caller buffer.
      const std::vector<int64_t> rm = testing::row_major(extents, out_dtype.itemsize());
      uint64_t n = out_dtype.itemsize();
      for (uint64_t e : extents) n *= e;
      dest_bytes.assign(n, std::byte{0});
      std::vector<int64_t> strides(rm);
      size_t start = 0;
      // The region's first element moves to the last block along dimension 0. For u32 extents {3,
      // 4}, row-major strides are {16, 4}: start is 2 * 16 = 32 and the stride -16, so index 2
      // reaches byte 0. The test for an extent above 0 keeps extents[0] - 1 from wrapping.
      if (!extents.empty() && extents[0] > 0) {
        start = static_cast<size_t>(rm[0]) * (extents[0] - 1);
        strides[0] = -rm[0];
      }
      dest = StridedBuf::writable_borrow(std::span(dest_bytes).subspan(start), strides);
    }
    KernelContext kc;
    const StridedBuf out =
        binary ? apply_binary_op(views, kc, kAddKernels, out_dtype, extents, ctx,
                                 dest ? &*dest : nullptr)
               : apply_unary_op(views[0], kc, kAffineKernels, out_dtype, extents, ctx,
                                dest ? &*dest : nullptr);
    const std::byte* out_origin = out.data().data();
    const std::byte* a_origin = a.origin();
    const std::byte* b_origin = b.origin();
    const std::array<std::span<const int64_t>, 3> strides = {out.strides().span(), a.strides,
                                                             b.strides};
    testing::for_each_offset(extents, strides, [&](std::span<const uint64_t> index,
                                                   const std::array<int64_t, 3>& offsets) {
      const int64_t* at = offsets.data();
      // A lambda, so the index is turned into text only when an assertion fails.
      const auto where = [&] {
        return ::testing::PrintToString(std::vector<uint64_t>(index.begin(), index.end()));
      };
      const uint32_t x = load_item<uint32_t>(a_origin + at[1]);
      if (binary) {
        const uint32_t want = x + load_item<uint32_t>(b_origin + at[2]);
        ASSERT_EQ(load_item<uint32_t>(out_origin + at[0]), want) << where();
      } else {
        ASSERT_EQ(load_item<uint64_t>(out_origin + at[0]), uint64_t{x} * 3 + 1) << where();
      }
    });
    // A failed ASSERT inside the callback only leaves the callback, so the test has to stop here
    // itself.
    if (HasFatalFailure()) FAIL() << "iteration " << iteration;
  }
}

TEST(Pipeline, ResultsDoNotDependOnTheDriver) {
  // The same permuted input as a 3-d region and, with dimensions of extent 1
  // inserted, as a 6-d one.
  std::mt19937_64 rng(5);
  const testing::StridedArray a({3, 4, 5}, {2, 0, 1},
                                {testing::DimLayout::Forward, testing::DimLayout::Reversed,
                                 testing::DimLayout::Forward},
                                2, rng);
  // Both shapes write a dense row-major output, so element i has the same place in the two result
  // vectors and they can be compared directly.
  auto run = [&](std::vector<uint64_t> extents, std::vector<int64_t> strides) {
    std::vector<uint64_t> out(60);
    const std::vector<int64_t> out_strides = testing::row_major(extents, 8);
    StridedBuf dest =
        StridedBuf::writable_borrow(std::as_writable_bytes(std::span(out)), out_strides);
    const auto total = a.items.size() * 4;
    OperandView view(StridedBuf::read_only_view(
                         std::span(a.origin(), total - a.base), strides),
                     u32());
    KernelContext kc;
    BufPool pool;
    run_unary_pipeline(dest, u64(), view, kc, kAffineKernels, extents, pool);
    return out;
  };
  const auto three = run({3, 4, 5}, a.strides);
  // The inserted dimensions have extent 1, so their strides must not be applied: 7 would even put
  // the reads off the 4-byte items.
  const auto six = run({3, 1, 4, 1, 5, 1}, {a.strides[0], 0, a.strides[1], 7, a.strides[2], 0});
  EXPECT_EQ(three, six);
  // Ties the result to a real input item, since two equally wrong outputs would pass the
  // comparison above.
  EXPECT_EQ(three[0], uint64_t{a.at(std::vector<uint64_t>{0, 0, 0})} * 3 + 1);
}

}  // namespace
}  // namespace voq
