#include "util/nd_iter_unordered.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace voq {
namespace {

constexpr ItemLayout kF32{4, 4};

std::span<std::byte> bytes(std::vector<uint8_t>& v) {
  return std::as_writable_bytes(std::span(v));
}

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

int32_t load_i32(const std::byte* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A sum of i32 into i64 accumulators in the way a reduction kernel selector
// works: the index base tells whether this is the first fold.
struct SumFold {
  std::vector<ReduceRunArgs> calls;

  void operator()(const ReduceRunArgs& a, bool whole_run, bool contiguous) {
    EXPECT_EQ(whole_run, a.whole_run);
    EXPECT_EQ(contiguous, a.contiguous);
    calls.push_back(a);
    auto input = [&](uint64_t i) {
      return load_i32(a.input + static_cast<int64_t>(i) * a.input_stride);
    };
    if (whole_run) {
      int64_t acc = 0;
      if (a.index_base != 0) std::memcpy(&acc, a.acc, 8);
      for (uint64_t i = 0; i < a.count; ++i) acc += input(i);
      std::memcpy(a.acc, &acc, 8);
      return;
    }
    for (uint64_t i = 0; i < a.count; ++i) {
      std::byte* slot = a.acc + static_cast<int64_t>(i) * a.acc_stride;
      int64_t acc = 0;
      if (a.index_base != 0) std::memcpy(&acc, slot, 8);
      acc += input(i);
      std::memcpy(slot, &acc, 8);
    }
  }
};

TEST(NdIterUnorderedRun, FoldsBlocksWithRunFlags) {
  // The 2 x 3 values 1..6 row-major, and the same values stored transposed.
  const std::vector<int32_t> rows{1, 2, 3, 4, 5, 6};
  const std::vector<int32_t> cols{1, 4, 2, 5, 3, 6};
  struct Case {
    const std::vector<int32_t>* data;
    Strides input_strides;
    Strides acc_strides;  // accumulators of 8 bytes
    Strides index_steps;
    std::vector<int64_t> sums;
    size_t runs;
    bool whole_run;
    bool contiguous;
  };
  const Case cases[] = {
      // Reduce the last dimension: each row folds into one accumulator.
      {&rows, {12, 4}, {8, 0}, {0, 1}, {6, 15}, 2, true, true},
      // Reduce the first dimension: rows fold element-wise, the first with base 0.
      {&rows, {12, 4}, {0, 8}, {1, 0}, {5, 7, 9}, 2, false, true},
      // Transposed input reducing the first dimension: runs walk columns, whole.
      {&cols, {4, 8}, {0, 8}, {1, 0}, {5, 7, 9}, 3, true, true},
      // Transposed input reducing the last dimension: strided accumulators.
      {&cols, {4, 8}, {8, 0}, {0, 1}, {6, 15}, 3, false, true},
      // Everything into one accumulator: a single merged run.
      {&rows, {12, 4}, {0, 0}, {3, 1}, {21}, 1, true, true},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> input(c.data->size() * 4);
    std::memcpy(input.data(), c.data->data(), input.size());
    std::vector<uint8_t> acc(c.sums.size() * 8, 0xAB);
    SumFold fold;
    nd_iter_unordered_run(Dims{2, 3}, std::as_bytes(std::span(input)), c.input_strides, bytes(acc),
                          c.acc_strides, c.index_steps, 0, ItemLayout{4, 4}, ItemLayout{8, 8},
                          FixedOrder{}, fold);
    std::vector<int64_t> sums(c.sums.size());
    std::memcpy(sums.data(), acc.data(), acc.size());
    EXPECT_EQ(sums, c.sums);
    ASSERT_EQ(fold.calls.size(), c.runs);
    EXPECT_EQ(fold.calls[0].index_base, 0u);
    EXPECT_EQ(fold.calls[0].input_len, input.size());
    for (const ReduceRunArgs& a : fold.calls) {
      EXPECT_EQ(a.whole_run, c.whole_run);
      EXPECT_EQ(a.contiguous, c.contiguous);
      EXPECT_EQ(a.input_len, input.size() - static_cast<size_t>(a.input - bytes(input).data()));
      EXPECT_EQ(a.acc_len, acc.size() - static_cast<size_t>(a.acc - bytes(acc).data()));
    }
  }

  // The second row of the reduce-first case continues at index 1 of a given base.
  SumFold fold;
  std::vector<uint8_t> input(24, 1);
  std::vector<uint8_t> acc(24);
  const std::span<const std::byte> in = std::as_bytes(std::span(input));
  nd_iter_unordered_run(Dims{2, 3}, in, Strides{12, 4}, bytes(acc), Strides{0, 8}, Strides{1, 0},
                        10, ItemLayout{4, 4}, ItemLayout{8, 8}, FixedOrder{}, fold);
  ASSERT_EQ(fold.calls.size(), 2u);
  EXPECT_EQ(fold.calls[0].index_base, 10u);
  EXPECT_EQ(fold.calls[1].index_base, 11u);
  EXPECT_EQ(fold.calls[1].index_step, 0);

  // A strided input is not contiguous even when the accumulator run is whole.
  SumFold strided;
  nd_iter_unordered_run(Dims{3}, in, Strides{8}, bytes(acc), Strides{0}, Strides{1}, 0,
                        ItemLayout{4, 4}, ItemLayout{8, 8}, FixedOrder{}, strided);
  ASSERT_EQ(strided.calls.size(), 1u);
  EXPECT_TRUE(strided.calls[0].whole_run);
  EXPECT_FALSE(strided.calls[0].contiguous);

  SumFold empty;
  nd_iter_unordered_run(Dims{2, 0}, in, Strides{12, 4}, bytes(acc), Strides{8, 0}, Strides{0, 1}, 0,
                        ItemLayout{4, 4}, ItemLayout{8, 8}, FixedOrder{}, empty);
  EXPECT_TRUE(empty.calls.empty());
}

TEST(NdIterUnorderedFinish, FinishesFillsOrSkipsInPlace) {
  // Means of 2 x 2 f64 sums kept transposed, written row-major.
  const std::vector<double> sums{2, 6, 4, 8};  // [0][0], [1][0], [0][1], [1][1]
  std::vector<double> out(4, -1);
  size_t calls = 0;
  auto finish = [&](const ReduceFinishArgs& a) {
    ++calls;
    for (uint64_t i = 0; i < a.count; ++i) {
      double v;
      std::memcpy(&v, a.acc + static_cast<int64_t>(i) * a.acc_stride, 8);
      v /= static_cast<double>(a.n);
      std::memcpy(a.out + static_cast<int64_t>(i) * a.out_stride, &v, 8);
    }
  };
  auto fill = [&](std::byte* o, uint64_t count, int64_t stride) {
    for (uint64_t i = 0; i < count; ++i) {
      double zero = 0;
      std::memcpy(o + static_cast<int64_t>(i) * stride, &zero, 8);
    }
    ++calls;
  };
  const ItemLayout f64{8, 8};
  auto* out_bytes = reinterpret_cast<std::byte*>(out.data());
  nd_iter_unordered_finish(Dims{2, 2}, Strides{8, 16}, Strides{16, 8},
                           reinterpret_cast<const std::byte*>(sums.data()), out_bytes, 2, f64, f64,
                           false, finish, fill);
  EXPECT_EQ(out, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(calls, 2u);

  // Accumulators in the output buffer, no in-place finish: nothing to do.
  calls = 0;
  nd_iter_unordered_finish(Dims{2, 2}, Strides{16, 8}, Strides{16, 8}, out_bytes, out_bytes, 2, f64,
                           f64, false, finish, fill);
  EXPECT_EQ(calls, 0u);
  nd_iter_unordered_finish(Dims{2, 2}, Strides{16, 8}, Strides{16, 8}, out_bytes, out_bytes, 2, f64,
                           f64, true, finish, fill);
  EXPECT_EQ(out, (std::vector<double>{0.5, 1, 1.5, 2}));

  // Nothing folded: the empty value goes to every output, by the output's own order.
  calls = 0;
  nd_iter_unordered_finish(Dims{2, 2}, Strides{16, 8}, Strides{8, 16}, nullptr, out_bytes, 0, f64,
                           f64, false, finish, fill);
  EXPECT_EQ(out, (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(calls, 1u);
}

}  // namespace
}  // namespace voq
