#include "util/nd_iter_unordered.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace voq {
namespace {

constexpr ItemLayout kF32{4, 4};

template <size_t N>
void expect_plan(const NdIterPlan<N>& plan, const Dims& shape,
                 const std::array<Strides, N>& strides, std::array<bool, N> contiguous) {
  EXPECT_EQ(plan.shape, shape);
  for (size_t k = 0; k < N; ++k) EXPECT_EQ(plan.strides[k], strides[k]) << "operand " << k;
  EXPECT_EQ(plan.contiguous, contiguous);
}

TEST(NdIterPlan, DropsSortsAndMergesOneOperand) {
  struct Case {
    Dims extents;
    Strides strides;
    bool sort;
    Dims shape;
    Strides plan_strides;
    bool contiguous;
  };
  const Case cases[] = {
      // A dense buffer stored transposed is one run.
      {{2, 3, 4}, {4, 32, 8}, true, {24}, {4}, true},
      {{2, 3, 4}, {48, 16, 4}, true, {24}, {4}, true},
      // Without sorting, region order is kept and only merged.
      {{2, 3}, {4, 8}, false, {2, 3}, {4, 8}, false},
      {{2, 3}, {4, 8}, true, {6}, {4}, true},
      // Reversed in both dimensions: negative strides compare as unsigned, the
      // one nearest zero outermost, and nothing merges.
      {{2, 3}, {-12, -4}, true, {3, 2}, {-4, -12}, false},
      // Negative outward of positive.
      {{2, 3}, {-4, 8}, true, {2, 3}, {-4, 8}, false},
      // A broadcast dimension keeps its place until a dimension moving
      // outward steps over it: order (2, 0, 1), then 0 merges into 2.
      {{2, 3, 4}, {4, 0, 8}, true, {8, 3}, {4, 0}, false},
      // Extent-1 dimensions cost nothing.
      {{1, 5, 1, 2, 1}, {99, 8, 77, 4, 55}, true, {10}, {4}, true},
      // Degenerate plans: the operand's stride is its itemsize.
      {{}, {}, true, {1}, {4}, true},
      {{1, 1}, {12, 4}, true, {1}, {4}, true},
      {{3, 0, 5}, {20, 4, 4}, true, {0}, {4}, true},
      {{0, 1}, {8, 8}, true, {0}, {4}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case with shape " << format("{}", c.extents));
    auto plan = nd_iter_unordered_plan_reduce(c.extents, c.strides, kF32, c.sort);
    expect_plan<1>(plan, c.shape, {c.plan_strides}, {c.contiguous});
  }
}

TEST(NdIterPlan, SeveralOperands) {
  // Operand 0 decides the order; it would merge but operand 1 does not.
  expect_plan<2>(nd_iter_unordered_plan_single(Dims{2, 3}, {Strides{12, 4}, Strides{4, 8}},
                                               {kF32, kF32}, {true, true}),
                 {2, 3}, {Strides{12, 4}, Strides{4, 8}}, {true, false});
  // Operand 0 ties, so operand 1 decides.
  expect_plan<2>(nd_iter_unordered_plan_single(Dims{2, 3}, {Strides{8, 8}, Strides{4, 12}},
                                               {kF32, kF32}, {true, true}),
                 {3, 2}, {Strides{8, 8}, Strides{12, 4}}, {false, true});
  // Operand 0 does not order: operand 1 alone decides.
  expect_plan<2>(nd_iter_unordered_plan_single(Dims{2, 3}, {Strides{12, 4}, Strides{4, 8}},
                                               {kF32, kF32}, {false, true}),
                 {3, 2}, {Strides{4, 12}, Strides{8, 4}}, {false, true});
  // A broadcast operand (stride 0) is ordered by the other and blocks the merge.
  expect_plan<2>(nd_iter_unordered_plan_single(Dims{2, 3}, {Strides{4, 8}, Strides{0, 4}},
                                               {kF32, kF32}, {true, true}),
                 {3, 2}, {Strides{8, 4}, Strides{4, 0}}, {true, false});
  // The non-ordering third operand blocks a merge the others allow.
  expect_plan<3>(
      nd_iter_unordered_plan(Dims{2, 2}, {Strides{8, 4}, Strides{0, 0}, Strides{1, 2}},
                             {kF32, ItemLayout{8, 8}, ItemLayout{1, 1}}, {true, true, false}),
      {2, 2}, {Strides{8, 4}, Strides{0, 0}, Strides{1, 2}}, {true, false, false});
  expect_plan<3>(
      nd_iter_unordered_plan(Dims{2, 2}, {Strides{8, 4}, Strides{0, 0}, Strides{2, 1}},
                             {kF32, ItemLayout{8, 8}, ItemLayout{1, 1}}, {true, true, false}),
      {4}, {Strides{4}, Strides{0}, Strides{1}}, {true, false, true});
}

TEST(NdIterPlan, AlignedFlagsAndInvariants) {
  auto plan = nd_iter_unordered_plan_single(Dims{2, 3}, {Strides{-24, 8}, Strides{36, 12}},
                                            {ItemLayout{8, 8}, ItemLayout{8, 8}}, {true, true});
  EXPECT_EQ(plan.aligned, (std::array<bool, 2>{true, false}));
  auto broadcast = nd_iter_unordered_plan_reduce(Dims{3}, Strides{0}, ItemLayout{8, 8}, true);
  EXPECT_TRUE(broadcast.aligned[0]);
  EXPECT_FALSE(broadcast.contiguous[0]);
  EXPECT_THROW(nd_iter_unordered_plan_reduce(Dims{2, 3}, Strides{4}, kF32, true), InternalError);
  EXPECT_THROW(
      nd_iter_unordered_plan_single(Dims{2}, {Strides{4}, Strides{}}, {kF32, kF32}, {true, true}),
      InternalError);
}

struct RunCall {
  std::vector<int64_t> offsets;
  uint64_t count;
  std::vector<int64_t> strides;
  friend bool operator==(const RunCall&, const RunCall&) = default;
};

template <size_t N>
std::vector<RunCall> runs_of(const NdIterPlan<N>& plan) {
  std::vector<RunCall> runs;
  for_each_run(plan, [&](const RunOffsets<N>& off, uint64_t count, const RunOffsets<N>& strides) {
    runs.push_back({{off.begin(), off.end()}, count, {strides.begin(), strides.end()}});
  });
  return runs;
}

// The outer positions in row-major order, offsets computed from scratch.
template <size_t N>
std::vector<RunCall> reference_runs(const NdIterPlan<N>& plan) {
  std::vector<RunCall> runs;
  const size_t outer = plan.ndim() - 1;
  Dims index = Dims::with_len(outer);
  for (;;) {
    RunCall run{{}, plan.count(), {}};
    for (size_t k = 0; k < N; ++k) {
      run.offsets.push_back(strides_offset(plan.strides[k].span().first(outer), index));
      run.strides.push_back(plan.inner_stride(k));
    }
    runs.push_back(run);
    size_t d = outer;
    while (d > 0 && ++index[d - 1] == plan.shape[d - 1]) index[--d] = 0;
    if (d == 0) return runs;
  }
}

// The fixed loops (2 to 4 dimensions) and the range iterator (5 to 8) must
// produce the same call sequence as the definition.
template <size_t N>
void check_runner(std::mt19937_64& rng) {
  std::uniform_int_distribution<int64_t> stride(-40, 40);
  for (size_t ndim = 1; ndim <= NDIM_MAX; ++ndim) {
    NdIterPlan<N> plan;
    for (size_t d = 0; d < ndim; ++d) plan.shape.push_back(2 + rng() % 2);
    for (size_t k = 0; k < N; ++k) {
      for (size_t d = 0; d < ndim; ++d) plan.strides[k].push_back(stride(rng));
    }
    EXPECT_EQ(runs_of(plan), reference_runs(plan)) << "ndim " << ndim;
  }
}

TEST(ForEachRun, MatchesRowMajorOuterWalkForEveryDimensionCount) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 4; ++round) {
    check_runner<1>(rng);
    check_runner<2>(rng);
    check_runner<3>(rng);
  }
}

TEST(ForEachRun, DegeneratePlans) {
  auto unit = nd_iter_unordered_plan_reduce(Dims{}, Strides{}, kF32, true);
  EXPECT_EQ(runs_of(unit), (std::vector<RunCall>{{{0}, 1, {4}}}));
  NdIterPlan<1> empty_outer;
  empty_outer.shape = {2, 0, 3};
  empty_outer.strides = {Strides{4, 4, 4}};
  EXPECT_TRUE(runs_of(empty_outer).empty());
  empty_outer.shape = {2, 2, 0, 2, 2, 3};
  empty_outer.strides = {Strides{4, 4, 4, 4, 4, 4}};
  EXPECT_TRUE(runs_of(empty_outer).empty());
}

}  // namespace
}  // namespace voq
