/*
 * Runs reduction kernels on small inputs and compares the accumulators they leave with naive
 * reference folds, the standard library or results worked out by hand. Most cases go through
 * whole_run, which lays the elements out in a new RunFixture, fills in the argument block, calls
 * the kernel set for the operation and dtype, and copies the accumulator back out. The expected
 * side goes through ref_run, which cuts the same vector into lanes, leaves and a tail. Rounding,
 * signed zeros and NaN payloads depend on the fold order, so many float results are compared as
 * bit patterns. Rows, index bases, empty runs and the table of supported pairs have tests that
 * build their arguments or look up sets directly.
 */
#include "ops/reduction/reduce_kernel.h"
#include "ops/reduction/wide_sum_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "panic.h"

namespace voq {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Turns a float into its integer pattern, so that EXPECT_EQ tells -0.0 from +0.0 and accepts a NaN
// that equals the expected one bit for bit. As plain floats, the zeros would compare equal and two
// NaNs would not.
template <class T>
auto bits(T x) {
  if constexpr (std::is_same_v<T, f16>) {
    return x.bits;
  } else if constexpr (sizeof(T) == 4) {
    return std::bit_cast<uint32_t>(x);
  } else {
    return std::bit_cast<uint64_t>(x);
  }
}
// Lets a test pick a NaN's sign and payload, which a float literal cannot express.
float f32_from_bits(uint32_t b) {
  return std::bit_cast<float>(b);
}
double f64_from_bits(uint64_t b) {
  return std::bit_cast<double>(b);
}

// Input elements laid out `spacing` items apart (negative: in reverse, so
// the run walks backwards through memory), and the accumulator memory.
template <class T>
struct RunFixture {
  // Owns the element memory that `first` points into. A copied fixture would still point into the
  // buffer of the one it was copied from, so fixtures are used in place.
  std::vector<std::byte> input;
  const std::byte* first = nullptr;
  // Signed distance in bytes, not items, from one element to the next.
  int64_t stride = 0;
  // Bounds the accumulator types that whole_run and read_acc can handle to 64 bytes.
  alignas(16) std::array<std::byte, 64> acc{};

  RunFixture(const std::vector<T>& xs, int64_t spacing) {
    const uint64_t span = spacing >= 0 ? spacing : -spacing;
    // The gaps between elements keep the 0x5A filling, so a kernel that steps wrongly folds
    // foreign bytes into its result. Four doubles at spacing 3 take 96 bytes, with elements at
    // bytes 0, 24, 48 and 72. An empty vector still gets room for one item, so that `first` points
    // at real memory.
    input.assign(std::max<uint64_t>(xs.size(), 1) * span * sizeof(T), std::byte{0x5A});
    stride = spacing * int64_t{sizeof(T)};
    // In reverse, element 0 sits in the last slot: four doubles at spacing -2 fill 64 bytes, the
    // origin is 48 and the stride -16, so the last element lands at byte 0.
    const int64_t origin = spacing >= 0 ? 0 : int64_t(input.size()) - int64_t(span * sizeof(T));
    first = input.data() + origin;
    for (size_t i = 0; i < xs.size(); ++i) {
      // The index is made signed before the product, so a negative stride is not converted to
      // unsigned.
      std::memcpy(input.data() + origin + int64_t(i) * stride, &xs[i], sizeof(T));
    }
  }
};

// Copies the bytes instead of casting the pointer, since the storage is a byte array. Acc must be
// trivially copyable and no larger than the array.
template <class Acc>
Acc read_acc(const std::array<std::byte, 64>& acc) {
  Acc value;
  std::memcpy(&value, acc.data(), sizeof(Acc));
  return value;
}

// Stops with a panic when a pair has no set, so the tests can use the reference without checking.
// The table test calls reduce_kernel_set itself because there a null is an expected answer.
const ReduceKernelSet& kernels(ReduceOp op, ScalarKind kind) {
  const ReduceKernelSet* set = reduce_kernel_set(op, kind);
  if (set == nullptr) panic("no kernel set");
  return *set;
}

struct WholeRun {
  // Chooses the kernel path and, when true, makes whole_run ignore `spacing` and pack the
  // elements.
  bool contiguous = true;
  int64_t spacing = 1;  // items between elements on the strided path
  // Zero makes the run overwrite the accumulator; above zero, the run's result is merged with what
  // is stored. The arg reductions also count their indices from it.
  uint64_t index_base = 0;
  // Element i of an arg reduction has index index_base + i * index_step.
  int64_t index_step = 1;
  bool as_bool = false;  // u8 elements read as bool
  const ReduceKernelSet* set = nullptr;  // a set other than the pair's (the wide sums)
};

// One whole run of `xs` into an accumulator that holds `stored` beforehand.
template <class Acc, class T>
Acc whole_run(ReduceOp op, const std::vector<T>& xs, WholeRun how, const Acc& stored = Acc{}) {
  RunFixture<T> f(xs, how.contiguous ? 1 : how.spacing);
  // Written before the call, so that a test can see whether the kernel overwrote or merged the
  // stored value.
  std::memcpy(f.acc.data(), &stored, sizeof(Acc));
  // The accumulator stride, the first field of the second row, is 0 because the whole run folds
  // into one accumulator. The `true` marks a whole run; the row tests pass false there.
  const ReduceRunArgs args{
      f.first, f.input.size(), f.acc.data(),   f.acc.size(), xs.size(),     f.stride,
      0,       how.index_step, how.index_base, true,         how.contiguous};
  // The element type alone cannot say bool, since bool elements are held as uint8_t, which maps to
  // U8.
  const ScalarKind kind = how.as_bool ? ScalarKind::Bool : scalar_kind_of<T>;
  // With an explicit set, `op` plays no part in the choice and the lookup is skipped.
  const ReduceKernelSet& set = how.set != nullptr ? *how.set : kernels(op, kind);
  set(nullptr, args, true, how.contiguous);
  return read_acc<Acc>(f.acc);
}

// Shorthand for the common case at index base 0. Spacing 3 matters for the strided path alone.
template <class Acc, class T>
Acc whole_run(ReduceOp op, const std::vector<T>& xs, bool contiguous) {
  return whole_run<Acc>(op, xs, WholeRun{.contiguous = contiguous, .spacing = 3});
}

// Reads the result as one byte, so it suits the bool reductions with a bool result and not the
// bool sum, whose accumulator is a uint64_t.
uint8_t bool_run(ReduceOp op, const std::vector<uint8_t>& xs, bool contiguous) {
  return whole_run<uint8_t>(op, xs,
                            WholeRun{.contiguous = contiguous, .spacing = 2, .as_bool = true});
}

// ---------------------------------------------------------------------------
// Reference folds, written out naively in the documented order: W lanes,
// lane k holding elements k, k + W, ...; halving merge; pairwise halves above
// 2048 for float sums and Welford; the tail last; then the stored value.

template <class Acc, class T>
struct RefOp {
  // Must be a power of two, because the merge in ref_leaf starts at width / 2 and halves. With 6
  // lanes it would go 3, then 1, and lane 2 would be lost.
  uint32_t width;
  // Allows ref_pairwise to split long runs. Max and argmax leave it false and fold the whole lane
  // part as one leaf.
  bool pairwise;
  // Makes a lane's first state from an element and its position. The position is what the arg
  // reductions record.
  std::function<Acc(T, uint64_t)> init;
  std::function<Acc(Acc, T, uint64_t)> step;
  std::function<Acc(Acc, Acc)> merge;
  // Needed where lanes and the tail differ, as in ref_max, which treats zeros of unlike sign
  // differently in the two.
  std::function<Acc(Acc, T, uint64_t)> lane_step;  // empty: step
};

// Folds one leaf. `count` has to be a nonzero multiple of the width: the first `width` elements
// are read unconditionally, and a remainder would be dropped by the division below.
template <class Acc, class T>
Acc ref_leaf(const RefOp<Acc, T>& op, const std::vector<T>& xs, uint64_t start, uint64_t count) {
  const auto& lane_step = op.lane_step ? op.lane_step : op.step;
  std::vector<Acc> lanes;
  for (uint32_t k = 0; k < op.width; ++k) lanes.push_back(op.init(xs[start + k], start + k));
  // Row 0 went into the lanes through init, so the steps begin at row 1.
  for (uint64_t g = 1; g < count / op.width; ++g) {
    for (uint32_t k = 0; k < op.width; ++k) {
      const uint64_t pos = start + g * op.width + k;
      lanes[k] = lane_step(lanes[k], xs[pos], pos);
    }
  }
  // With 8 lanes this merges k with k + 4, then k + 2, then k + 1. The lower lane stays the left
  // argument throughout, which matters for merges that treat their two sides differently. Halving
  // 1 gives 0, which ends the loop.
  for (uint32_t h = op.width / 2; h >= 1; h /= 2) {
    for (uint32_t k = 0; k < h; ++k) lanes[k] = op.merge(lanes[k], lanes[k + h]);
  }
  return lanes[0];
}

template <class Acc, class T>
Acc ref_pairwise(const RefOp<Acc, T>& op, const std::vector<T>& xs, uint64_t start,
                 uint64_t count) {
  // Exactly 2048 elements still make one leaf; the split starts above that.
  if (!op.pairwise || count <= 2048) return ref_leaf(op, xs, start, count);
  // Rounds the first half down to whole rows of lanes. For 4112 elements and 16 lanes, 2056
  // becomes 2048; the other 2064 elements are over the limit and split again into 1024 and 1040.
  const uint64_t half = count / 2 / op.width * op.width;
  return op.merge(ref_pairwise(op, xs, start, half),
                  ref_pairwise(op, xs, start + half, count - half));
}

template <class Acc, class T>
Acc ref_run(const RefOp<Acc, T>& op, const std::vector<T>& xs) {
  // The part that fills whole rows of lanes. 100 elements with 32 lanes give 96 here and a tail of
  // 4.
  const uint64_t p = xs.size() / op.width * op.width;
  // A run shorter than the width has no leaf and starts from element 0, so `xs` must not be empty.
  // No stored value enters, so the result matches a run at index base 0.
  Acc r = p ? ref_pairwise(op, xs, 0, p) : op.init(xs[0], 0);
  // The tail folds one element at a time into the merged result, with `step` even where the lanes
  // use `lane_step`.
  for (uint64_t k = p ? p : 1; k < xs.size(); ++k) r = op.step(r, xs[k], k);
  return r;
}

// Lanes start from their first element and not from +0.0, which would turn a sum of negative zeros
// into +0.0.
template <class T>
RefOp<T, T> ref_sum(uint32_t width) {
  return {width,
          true,
          [](T x, uint64_t) { return x; },
          [](T a, T x, uint64_t) { return a + x; },
          [](T a, T b) { return a + b; },
          {}};
}

struct RefWelford {
  double mean = 0, m2 = 0;
  uint64_t n = 0;
};
// Adds one value to a running mean and sum of squared deviations. Pushing 1 and then 3 gives mean
// 1, m2 0, and then d = 2, mean 2, m2 = 2 * (3 - 2) = 2.
RefWelford ref_push(RefWelford s, double x) {
  s.n += 1;
  const double d = x - s.mean;
  s.mean += d / double(s.n);
  // Takes the mean after its update; with the old mean on both sides, the example above would give
  // 4.
  s.m2 += d * (x - s.mean);
  return s;
}
// Joins the states of two separate groups. {mean 1, m2 0, n 1} and {mean 3, m2 0, n 1} give d = 2,
// mean 1 + 0.5 * 2 = 2 and m2 = 0.5 * 4 = 2, the same as pushing both values into one state.
RefWelford ref_chan(RefWelford a, RefWelford b) {
  // An empty side hands back the other one untouched, which also avoids dividing by zero when both
  // are empty.
  if (a.n == 0) return b;
  if (b.n == 0) return a;
  const uint64_t n = a.n + b.n;
  const double d = b.mean - a.mean;
  const double mean = a.mean + (double(b.n) / double(n)) * d;
  // The grouping is part of the contract: results are compared bit for bit, and another order of
  // these operations can round differently.
  const double m2 = (a.m2 + b.m2) + ((double(a.n) * double(b.n)) / double(n)) * (d * d);
  return {mean, m2, n};
}
// Init pushes into an empty state, so the first mean is 0 + x / 1 and a leading -0.0 becomes +0.0.
RefOp<RefWelford, double> ref_welford(uint32_t width) {
  return {width,
          true,
          [](double x, uint64_t) { return ref_push({}, x); },
          [](RefWelford a, double x, uint64_t) { return ref_push(a, x); },
          ref_chan,
          {}};
}

// Relies on NaN being the one float value that differs from itself; for integers it is false.
template <class T>
bool naive_nan(T x) {
  return x != x;
}

template <class T>
RefOp<ArgAccumulator<T>, T> ref_argmax(uint32_t width) {
  using A = ArgAccumulator<T>;
  // The strict comparison leaves the earlier element in place on a tie, and once a NaN is held
  // nothing replaces it.
  auto step = [](A a, T x, uint64_t i) {
    if (naive_nan(a.value)) return a;
    if (naive_nan(x) || x > a.value) return A{i, x};
    return a;
  };
  // Ties are settled by index, not by side, because lanes interleave: with 16 lanes, lane 0 may
  // hold element 16 while lane 1 holds element 1. Two NaNs are settled the same way, so the first
  // NaN of the run wins.
  auto merge = [](A a, A b) {
    if (naive_nan(a.value) && naive_nan(b.value)) return a.index < b.index ? a : b;
    if (naive_nan(a.value)) return a;
    if (naive_nan(b.value)) return b;
    if (a.value > b.value) return a;
    if (b.value > a.value) return b;
    return a.index < b.index ? a : b;
  };
  return {width, false, [](T x, uint64_t i) { return A{i, x}; }, step, merge, {}};
}

template <class T>
RefOp<T, T> ref_max(uint32_t width) {
  // A comparison that meets a NaN yields this one pattern, whatever the sign and payload of the
  // input.
  const T nan = std::numeric_limits<T>::quiet_NaN();
  auto merge = [nan](T a, T b) {
    if (naive_nan(a) || naive_nan(b)) return nan;
    // Equal values return the second argument, which shows in the sign when zeros of both signs
    // meet.
    return a > b ? a : b;
  };
  // The step inside lanes differs from the merge on zeros: +0 beats -0 whichever comes first.
  // Other equal floats have the same bits, so for them it does not matter which is returned.
  auto lane = [nan](T a, T x, uint64_t) {
    if (naive_nan(a) || naive_nan(x)) return nan;
    if (a == 0 && x == 0) return std::signbit(a) ? x : a;  // -0 below +0
    return a > x ? a : x;
  };
  // The tail gets the merge rule and the lanes get their own, so a -0 in the tail can replace a +0
  // from the leaves.
  return {width,
          false,
          [](T x, uint64_t) { return x; },
          [merge](T a, T x, uint64_t) { return merge(a, x); },
          merge,
          lane};
}

// Random values with some exact cancellation, infinities kept out.
template <class T>
std::vector<T> random_values(uint64_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> dist(-1e3, 1e3);
  std::vector<T> xs(n);
  // About one value in seven is scaled up a million times, so large and small terms mix and a
  // different order of additions is likely to round differently. The distribution's output depends
  // on the standard library, so tests compare against a reference over the same vector and not
  // against stored numbers.
  for (auto& x : xs) x = static_cast<T>(dist(rng) * (rng() % 7 == 0 ? 1e6 : 1.0));
  return xs;
}

// Lengths just below, at and above the lane widths 8, 16, 32 and 64 and the 2048 limit. 2064 tells
// widths apart: with 16 lanes it splits into 1024 and 1040, while with 32 lanes it is one leaf of
// 2048 and a tail of 16.
const uint64_t kLengths[] = {1,  7,  8,   9,    15,   16,   17,   31,   32,   33,   63,
                             64, 65, 100, 2047, 2048, 2049, 2064, 4096, 4112, 5000, 10007};

TEST(ReduceKernels, FloatFoldsMatchTheReferenceOrderBitForBit) {
  for (const uint64_t n : kLengths) {
    SCOPED_TRACE(testing::Message() << "n " << n);
    const auto f32s = random_values<float>(n, uint32_t(n));
    const auto f64s = random_values<double>(n, uint32_t(n) + 1);
    for (const bool contig : {false, true}) {
      SCOPED_TRACE(contig ? "contiguous" : "strided");
      // The widths are expectations too: 32 lanes for f32 sum and max, 16 for f64 sum, 8 for
      // Welford. Strided and contiguous runs are held to the same reference, so a path with other
      // lanes would round differently and fail.
      const uint32_t w32 = 32;
      EXPECT_EQ(bits(whole_run<float>(ReduceOp::Sum, f32s, contig)),
                bits(ref_run(ref_sum<float>(w32), f32s)));
      EXPECT_EQ(bits(whole_run<double>(ReduceOp::Sum, f64s, contig)),
                bits(ref_run(ref_sum<double>(16), f64s)));
      EXPECT_EQ(bits(whole_run<float>(ReduceOp::Max, f32s, contig)),
                bits(ref_run(ref_max<float>(w32), f32s)));
      const auto arg = whole_run<ArgAccumulator<double>>(ReduceOp::ArgMax, f64s, contig);
      const auto ref_arg = ref_run(ref_argmax<double>(16), f64s);
      EXPECT_EQ(arg.index, ref_arg.index);
      EXPECT_EQ(bits(arg.value), bits(ref_arg.value));
      const auto w = whole_run<WelfordState>(ReduceOp::Welford, f64s, contig);
      const auto ref_w = ref_run(ref_welford(8), f64s);
      EXPECT_EQ(bits(w.mean), bits(ref_w.mean));
      EXPECT_EQ(bits(w.m2), bits(ref_w.m2));
      EXPECT_EQ(w.count, n);
    }
  }
}

// Few distinct values, zeros of both signs and the odd NaN: ties, signed
// zeros and NaNs in every lane position.
template <class T>
std::vector<T> tie_values(uint64_t n, uint32_t seed, bool with_nan) {
  std::mt19937_64 rng(seed);
  const T pool[] = {T(-0.0), T(0.0), T(1.0), T(-1.0), T(2.0)};
  std::vector<T> xs(n);
  for (auto& x : xs) x = pool[rng() % 5];
  // An all-ones pattern in the integer type of T's width, 0xFFFFFFFF for float. It replaces one
  // element, and `n` must not be zero for the remainder.
  if (with_nan) xs[rng() % n] = std::bit_cast<T>(~decltype(bits(T{})){0});  // negative, payload
  return xs;
}

TEST(ReduceKernels, TiesZerosAndNansMatchTheReferenceOrder) {
  for (const uint64_t n : {16, 17, 32, 48, 100, 1000, 4113}) {
    for (const bool with_nan : {false, true}) {
      SCOPED_TRACE(testing::Message() << "n " << n << (with_nan ? " with NaN" : ""));
      const auto f32s = tie_values<float>(n, uint32_t(n), with_nan);
      const auto f64s = tie_values<double>(n, uint32_t(n) + 7, with_nan);
      for (const bool contig : {false, true}) {
        SCOPED_TRACE(contig ? "contiguous" : "strided");
        EXPECT_EQ(bits(whole_run<float>(ReduceOp::Max, f32s, contig)),
                  bits(ref_run(ref_max<float>(32), f32s)));
        EXPECT_EQ(bits(whole_run<double>(ReduceOp::Max, f64s, contig)),
                  bits(ref_run(ref_max<double>(16), f64s)));
        // No positive value: the maximum is a zero whose sign the lane order fixes.
        auto non_positive = [](auto xs) {
          // Works on a copy, so f32s and f64s keep their positive values for the checks further
          // down. NaN compares false against 0 and stays as it is, and so do both zeros.
          for (auto& x : xs) x = x > 0 ? -x : x;
          return xs;
        };
        const auto f32z = non_positive(f32s);
        const auto f64z = non_positive(f64s);
        EXPECT_EQ(bits(whole_run<float>(ReduceOp::Max, f32z, contig)),
                  bits(ref_run(ref_max<float>(32), f32z)));
        EXPECT_EQ(bits(whole_run<double>(ReduceOp::Max, f64z, contig)),
                  bits(ref_run(ref_max<double>(16), f64z)));
        const auto z32 = whole_run<ArgAccumulator<float>>(ReduceOp::ArgMax, f32z, contig);
        // The reference width does not matter for argmax: ties and NaNs are settled by index, so
        // 16 lanes and 32 give the same element. For max, the width can change the sign of a zero.
        const auto rz32 = ref_run(ref_argmax<float>(16), f32z);
        EXPECT_EQ(z32.index, rz32.index);
        EXPECT_EQ(bits(z32.value), bits(rz32.value));
        const auto a32 = whole_run<ArgAccumulator<float>>(ReduceOp::ArgMax, f32s, contig);
        const auto r32 = ref_run(ref_argmax<float>(16), f32s);
        EXPECT_EQ(a32.index, r32.index);
        EXPECT_EQ(bits(a32.value), bits(r32.value));
        const auto a64 = whole_run<ArgAccumulator<double>>(ReduceOp::ArgMax, f64s, contig);
        EXPECT_EQ(a64.index, ref_run(ref_argmax<double>(16), f64s).index);
      }
    }
  }
}

TEST(ReduceKernels, StridedPathsWalkAnyStrideTheSameWay) {
  // Spacings 1 (packed data on the strided kernel), 3 and -2 (backwards).
  const auto xs = random_values<double>(4112 + 5, 7);
  // Spacing keeps its default of 1 here. With 16 lanes, 4117 elements split into leaves of 2048,
  // 1024 and 1040 and leave a tail of 5, so the strides are tried on the pairwise split and the
  // tail together.
  const double expected = whole_run<double>(ReduceOp::Sum, xs, WholeRun{.contiguous = false});
  for (const int64_t spacing : {3, -2}) {
    WholeRun how{.contiguous = false, .spacing = spacing};
    EXPECT_EQ(bits(whole_run<double>(ReduceOp::Sum, xs, how)), bits(expected));
    // Compares a strided argmin with the contiguous kernel, where the sum above compares strided
    // runs with one another.
    EXPECT_EQ(whole_run<ArgAccumulator<double>>(ReduceOp::ArgMin, xs, how).index,
              whole_run<ArgAccumulator<double>>(ReduceOp::ArgMin, xs, WholeRun{}).index);
  }
}

// ---------------------------------------------------------------------------
// The whole-run skeleton: leaf part, tail, stored accumulator.

TEST(ReduceKernels, WholeRunCutsIntoLeavesAndTail) {
  // Strided f32, W 32: W-1 elements are all tail, W one leaf, W+1 a leaf and
  // a tail of one; 4128 splits 2048 + (1024 + 1056).
  const auto ref = ref_sum<float>(32);
  for (const uint64_t n : {31, 32, 33}) {
    const auto xs = random_values<float>(n, 3);
    // With 31 elements there is no leaf, so the expected sum starts from the first element and
    // adds the rest in order.
    float expected = n == 31 ? xs[0] : ref_leaf(ref, xs, 0, 32);
    for (uint64_t k = n == 31 ? 1 : 32; k < n; ++k) expected += xs[k];
    EXPECT_EQ(bits(whole_run<float>(ReduceOp::Sum, xs, false)), bits(expected)) << n;
  }
  const auto xs = random_values<float>(4128, 4);
  // Calls ref_leaf directly, so the cut points are checked without relying on ref_pairwise. Half
  // of 4128 is 2064, rounded down to 2048; half of the remaining 2080 is 1040, rounded down to
  // 1024, which leaves 1056.
  const float split =
      ref_leaf(ref, xs, 0, 2048) + (ref_leaf(ref, xs, 2048, 1024) + ref_leaf(ref, xs, 3072, 1056));
  EXPECT_EQ(bits(whole_run<float>(ReduceOp::Sum, xs, false)), bits(split));
}

TEST(ReduceKernels, IndexBaseZeroOverwritesAboveZeroMerges) {
  const std::vector<int32_t> xs = {1, 2, 3};
  // Stored beforehand in both cases: 1 + 2 + 3 gives 6 when it is overwritten and 1006 when it is
  // merged. For a sum, the base has no other effect.
  const int64_t garbage = 1000;
  for (const bool contig : {false, true}) {
    EXPECT_EQ(whole_run<int64_t>(ReduceOp::Sum, xs, WholeRun{.contiguous = contig}, garbage), 6);
    EXPECT_EQ(whole_run<int64_t>(ReduceOp::Sum, xs, WholeRun{.contiguous = contig, .index_base = 5},
                                 garbage),
              1006);
  }
  // A stored accumulator of count 0 takes the run's state unchanged.
  const auto w =
      whole_run<WelfordState>(ReduceOp::Welford, xs, WholeRun{.index_base = 3}, WelfordState{});
  EXPECT_EQ(w.mean, 2.0);
  EXPECT_EQ(w.count, 3u);
}

TEST(ReduceKernels, EmptyWholeRunStopsTheCall) {
  const std::byte unused{};
  std::array<std::byte, 8> acc{};
  // The pointers are valid and only the element count is 0. A whole run takes its first state from
  // its first element, so an empty one has no result and must throw instead of leaving the
  // accumulator as it was.
  const ReduceRunArgs args{&unused, 0, acc.data(), 8, 0, 8, 0, 1, 0, true, true};
  EXPECT_THROW(kernels(ReduceOp::Sum, ScalarKind::F64)(nullptr, args, true, true), InternalError);
}

// ---------------------------------------------------------------------------
// Rows: init never reads, accumulate folds; both layouts agree; count 0 is
// a no-op.

TEST(ReduceKernels, RowsInitAndAccumulateAgreeAcrossLayouts) {
  struct Case {
    ReduceOp op;
    ScalarKind kind;
  };
  const Case cases[] = {{ReduceOp::Sum, ScalarKind::I8},
                        {ReduceOp::Sum, ScalarKind::F32},
                        {ReduceOp::Product, ScalarKind::ComplexF32},
                        {ReduceOp::Welford, ScalarKind::F64},
                        {ReduceOp::ArgMin, ScalarKind::F16},
                        {ReduceOp::Max, ScalarKind::F64},
                        {ReduceOp::All, ScalarKind::Bool}};
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    const ReduceKernelSet& set = kernels(c.op, c.kind);
    SCOPED_TRACE(std::string(set.op_name) + "_" + std::string(set.dtype_name));
    const uint64_t item = scalar_kind_info(c.kind).itemsize;
    // Not a multiple of 8, 16 or 32, so a kernel that works in blocks of such sizes has slots left
    // over.
    const uint64_t count = 37;
    std::vector<std::byte> rows(3 * count * item);
    // Random bytes with extra zeros, so bool rows contain false elements and float rows can
    // contain NaNs and infinities.
    for (auto& b : rows) b = std::byte(rng() % 4 == 0 ? 0 : rng());
    // Packed accumulators, and the same spread to twice their size and
    // filled with garbage for the strided kernels.
    std::vector<std::byte> packed(count * set.acc_size, std::byte{0xEE});
    // Row 0 has index base 0 and must replace the 0xEE filling; rows 1 and 2 fold into what it
    // left.
    std::vector<std::byte> spread(2 * count * set.acc_size, std::byte{0xEE});
    for (uint64_t r = 0; r < 3; ++r) {
      const std::byte* in = rows.data() + r * count * item;
      // In row mode, element k goes to accumulator slot k. The index step is 0 and the base is the
      // row number, so an argmin slot records the row its value came from.
      const ReduceRunArgs contig{in,    count * item,  packed.data(), packed.size(),
                                 count, int64_t(item), set.acc_size,  0,
                                 r,     false,         true};
      // The input is the same packed row; only the accumulators lie apart, at twice their size.
      const ReduceRunArgs strided{
          in, count * item, spread.data(), spread.size(), count, int64_t(item), 2 * set.acc_size, 0,
          r,  false,        false};
      set(nullptr, contig, false, true);
      set(nullptr, strided, false, false);
    }
    // Compares the acc_size bytes of a slot and leaves out the gap after it.
    for (uint64_t k = 0; k < count; ++k) {
      EXPECT_EQ(std::memcmp(packed.data() + k * set.acc_size, spread.data() + 2 * k * set.acc_size,
                            set.acc_size),
                0)
          << "slot " << k;
    }
    // Count 0 writes nothing.
    const std::vector<std::byte> before = packed;
    // Base 0 takes the init path and base 1 the accumulate path; neither may touch the
    // accumulators when there are no elements.
    for (const uint64_t base : {0, 1}) {
      const ReduceRunArgs none{rows.data(),  0, packed.data(), 0,     0,   int64_t(item),
                               set.acc_size, 0, base,          false, true};
      set(nullptr, none, false, true);
      set(nullptr, none, false, false);
    }
    EXPECT_EQ(packed, before);
  }
}

// ---------------------------------------------------------------------------
// Sum and product.

TEST(ReduceKernels, IntegerSumsAndProductsWidenAndWrap) {
  // 128 does not fit in int8_t, so the sum has to be widened before the addition.
  EXPECT_EQ(whole_run<int64_t>(ReduceOp::Sum, std::vector<int8_t>{127, 1}, true), 128);
  EXPECT_EQ(whole_run<int64_t>(ReduceOp::Sum, std::vector<int8_t>(16, -128), false), -2048);
  EXPECT_EQ(whole_run<uint64_t>(ReduceOp::Sum, std::vector<uint8_t>(16, 255), true), 4080u);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Unsigned 64-bit addition wraps modulo 2^64.
  EXPECT_EQ(whole_run<uint64_t>(ReduceOp::Sum, std::vector<uint64_t>{max, 1}, true), 0u);
  std::vector<int32_t> ones(20, 1);
  // Two factors of 2^16 give 2^32, which fits in 64 bits but not in 32. The two added below bring
  // the product to 2^64, which wraps to 0.
  ones[3] = ones[17] = 65536;
  EXPECT_EQ(whole_run<int64_t>(ReduceOp::Product, ones, true), int64_t{1} << 32);
  ones[5] = ones[9] = 65536;
  EXPECT_EQ(whole_run<int64_t>(ReduceOp::Product, ones, false), 0);
  EXPECT_EQ(whole_run<int64_t>(ReduceOp::Product, std::vector<int8_t>{-1, -128}, true), 128);
  // u64 shares the i64 kernels.
  const ReduceKernelSet& u = kernels(ReduceOp::Sum, ScalarKind::U64);
  EXPECT_EQ(u.dtype_name, "i64");
  // Wrapping 64-bit addition gives the same bits for signed and unsigned values, so one function
  // can serve both; equal pointers show that it does.
  EXPECT_EQ(u.run_contig, kernels(ReduceOp::Sum, ScalarKind::I64).run_contig);
}

TEST(ReduceKernels, BoolCountsNonzeroBytesAsTrue) {
  // Bytes other than 0 and 1 read as true everywhere.
  std::vector<uint8_t> raw(40, 0);
  // Three true elements out of 40, at positions 3, 20 and 39, which is where the sum of 3 and the
  // mean of 3 / 40 come from.
  raw[3] = 2;
  raw[20] = 0xFF;
  raw[39] = 1;
  for (const bool contig : {false, true}) {
    RunFixture<uint8_t> f(raw, contig ? 1 : 2);
    // The calls share one fixture. Index base 0 overwrites the accumulator, so the result of one
    // operation does not leak into the next, and the accumulator is returned by value.
    auto run = [&](ReduceOp op) {
      const ReduceRunArgs args{
          f.first, f.input.size(), f.acc.data(), 64, raw.size(), f.stride, 0, 1, 0, true, contig};
      kernels(op, ScalarKind::Bool)(nullptr, args, true, contig);
      return f.acc;
    };
    EXPECT_EQ(read_acc<uint64_t>(run(ReduceOp::Sum)), 3u);
    EXPECT_EQ(read_acc<uint8_t>(run(ReduceOp::Any)), 1);
    EXPECT_EQ(read_acc<uint8_t>(run(ReduceOp::Max)), 1);
    EXPECT_EQ(read_acc<uint8_t>(run(ReduceOp::All)), 0);
    EXPECT_DOUBLE_EQ(read_acc<WelfordState>(run(ReduceOp::Welford)).mean, 3.0 / 40.0);
    const auto arg = run(ReduceOp::ArgMax);
    EXPECT_EQ(read_acc<uint64_t>(arg), 3u);
    // The value follows the 8-byte index. It is the truth value 1, although the winning element's
    // byte is 2.
    EXPECT_EQ(uint8_t(arg[8]), 1);
  }
  // u8 is a number.
  EXPECT_EQ(whole_run<uint64_t>(ReduceOp::Sum, std::vector<uint8_t>(130, 7), true), 910u);
}

TEST(ReduceKernels, FloatSumWorkedCases) {
  // -0.0 stays -0.0 in whole runs and rows.
  for (const uint64_t n : {1, 16, 40}) {
    // Adding -0.0 to +0.0 gives +0.0, so a fold that began from +0.0 would fail here.
    EXPECT_EQ(bits(whole_run<double>(ReduceOp::Sum, std::vector<double>(n, -0.0), false)),
              bits(-0.0));
  }
  // f32 stays f32: lane 0 holds 2^24, which absorbs the +1 of lane 16.
  std::vector<float> big(32, 1.0f);
  big[0] = 16777216.0f;
  // After the first halving lane 0 still holds 2^24, and the later ones add 2, 4, 8 and 16. Even
  // numbers are exact just above 2^24, so the result is 30 more, while the exact total is 31 more.
  EXPECT_EQ(whole_run<float>(ReduceOp::Sum, big, true), 16777216.0f + 30.0f);
  // Offsets 0 and 16 share lane 0 strided and cancel before the fold.
  std::vector<double> cancel(32, 1.0);
  cancel[0] = 1e16;
  cancel[16] = -1e16;
  // Thirty ones remain. Added from left to right, the 15 ones after 1e16 would be rounded away and
  // the result would be 15.
  EXPECT_EQ(whole_run<double>(ReduceOp::Sum, cancel, false), 30.0);
  // +inf and -inf meet in the fold.
  std::vector<double> infs(16, 1.0);
  infs[0] = kInf;
  infs[1] = -kInf;
  EXPECT_TRUE(std::isnan(whole_run<double>(ReduceOp::Sum, infs, true)));
}

TEST(ReduceKernels, HalfAndComplexSumsAndProducts) {
  // f16 rounds after every addition (2048 + 1 is 2048), so lanes and
  // layout show in the result.
  std::vector<f16> halves(4200, f16::from_float(1.0f));
  // With 64 lanes, 4200 elements split into leaves of 2048, 1024 and 1088 and leave a tail of 40.
  halves[0] = f16::from_float(2048.0f);
  halves[100] = f16::from_float(-3.5f);
  // Goes through f16_add for each addition, so the reference rounds to f16 at every step and not
  // once at the end.
  auto add = [](f16 a, f16 b) { return f16::from_bits(f16_add(a.bits, b.bits)); };
  for (const bool contig : {false, true}) {
    const RefOp<f16, f16> ref{64u,
                              true,
                              [](f16 x, uint64_t) { return x; },
                              [add](f16 a, f16 x, uint64_t) { return add(a, x); },
                              add,
                              {}};
    EXPECT_EQ(whole_run<f16>(ReduceOp::Sum, halves, contig).bits, ref_run(ref, halves).bits);
  }
  // The f16 mean's sum: the same lanes, leaf widths and pairwise splits, in
  // f32 (60000 + 1 is exact there, and the total passes 65504).
  const ReduceKernelSet* wide = wide_sum_kernel_set(ScalarKind::F16);
  ASSERT_NE(wide, nullptr);
  for (const bool contig : {false, true}) {
    // Elements are f16 and accumulators f32; each element is widened before it is added.
    const RefOp<float, f16> ref{64u,
                                true,
                                [](f16 x, uint64_t) { return x.to_float(); },
                                [](float a, f16 x, uint64_t) { return a + x.to_float(); },
                                [](float a, float b) { return a + b; },
                                {}};
    // A copy, so the second pass of the loop starts from unchanged halves. 60000 goes into a leaf,
    // and 0.1 at position 4199 falls into the tail.
    std::vector<f16> mixed(halves);
    mixed[7] = f16::from_float(60000.0f);
    mixed[4199] = f16::from_float(0.1f);
    const WholeRun how{.contiguous = contig, .spacing = 3, .set = wide};
    EXPECT_EQ(bits(whole_run<float>(ReduceOp::Sum, mixed, how)), bits(ref_run(ref, mixed)));
  }
  // One f16 NaN element becomes quiet with its payload.
  EXPECT_EQ(whole_run<f16>(ReduceOp::Sum, std::vector<f16>{f16::from_bits(0x7C01)}, true).bits,
            0x7E01);
  // The complex sum's identity has an imaginary +0.0.
  const std::vector<c128> negzero(20, c128{-0.0, -0.0});
  const c128 s = whole_run<c128>(ReduceOp::Sum, negzero, false);
  // The real part shows that its identity is -0.0; a +0.0 there would have turned the sum into
  // +0.0, as happens in the imaginary part.
  EXPECT_EQ(bits(s.re), bits(-0.0));
  EXPECT_EQ(bits(s.im), bits(0.0));
  // init multiplies by 1 + 0i: 1.0 - 0.0 * inf is NaN.
  const c128 p = whole_run<c128>(ReduceOp::Product, std::vector<c128>{{1.0, kInf}}, true);
  EXPECT_TRUE(std::isnan(p.re));
  // The imaginary part is 1 * inf + 0 * 1, which stays infinite while the real part is NaN.
  EXPECT_EQ(p.im, kInf);
  const c64 q = whole_run<c64>(ReduceOp::Product, std::vector<c64>(17, c64{0.0f, 1.0f}), true);
  EXPECT_EQ(q.re, 0.0f);  // i^17 = i
  EXPECT_EQ(q.im, 1.0f);
}

// ---------------------------------------------------------------------------
// Welford.

TEST(ReduceKernels, WelfordWorkedCases) {
  auto one = [](double x) {
    return whole_run<WelfordState>(ReduceOp::Welford, std::vector<double>{x}, true);
  };
  EXPECT_EQ(bits(one(-0.0).mean), bits(0.0));
  EXPECT_EQ(bits(one(5.0).m2), bits(0.0));
  // The first push makes the mean infinite, and inf - inf in the second factor is NaN. The count
  // still goes up.
  EXPECT_TRUE(std::isnan(one(kInf).m2));
  EXPECT_EQ(one(kInf).count, 1u);

  std::vector<int32_t> ramp(16);
  // The values 1 to 16 have mean 17 / 2 and squared deviations summing to 16 * (256 - 1) / 12 =
  // 340.
  for (int i = 0; i < 16; ++i) ramp[i] = i + 1;
  for (const bool contig : {false, true}) {
    const auto w = whole_run<WelfordState>(ReduceOp::Welford, ramp, contig);
    EXPECT_EQ(w.mean, 8.5);
    EXPECT_EQ(w.m2, 340.0);
    EXPECT_EQ(w.count, 16u);
  }
  // f16 accumulates in f64, far outside the f16 range.
  const std::vector<f16> extremes = {f16::from_float(65504.0f), f16::from_float(-65504.0f)};
  const auto h = whole_run<WelfordState>(ReduceOp::Welford, extremes, true);
  EXPECT_EQ(h.mean, 0.0);
  // The second push has d = -131008 and brings the mean to 0, so m2 is -131008 * -65504.
  EXPECT_EQ(h.m2, 8581548032.0);
  // 64-bit integers are rounded on entry.
  const auto big = whole_run<WelfordState>(ReduceOp::Welford,
                                           std::vector<int64_t>(16, (int64_t{1} << 53) + 1), false);
  // 2^53 + 1 lies halfway between two doubles and rounds to the even one, 2^53. The 16 elements
  // round alike, so m2 is 0.
  EXPECT_EQ(big.mean, 9007199254740992.0);
  EXPECT_EQ(big.m2, 0.0);
  const auto top = whole_run<WelfordState>(
      ReduceOp::Welford, std::vector<uint64_t>(8, std::numeric_limits<uint64_t>::max()), true);
  // The largest uint64_t, 2^64 - 1, rounds up to 2^64.
  EXPECT_EQ(top.mean, 18446744073709551616.0);
  // +inf as the last element of the last lane: that lane is the later side of
  // every merge.
  std::vector<double> inf_last(16, 1.0);
  inf_last[15] = kInf;
  const auto il = whole_run<WelfordState>(ReduceOp::Welford, inf_last, true);
  // As the later side, the infinity enters through d = inf and the mean becomes 1 + inf. As the
  // earlier side it would give inf + -inf, and the mean would be NaN.
  EXPECT_EQ(il.mean, kInf);
  EXPECT_TRUE(std::isnan(il.m2));
}

TEST(ReduceKernels, ComplexWelfordMergeScalesByAFullComplexProduct) {
  // An infinite imaginary mean difference: the merged real mean is NaN.
  const ComplexWelfordState stored{1.0, 1.0, 0.0, 1};
  const auto w = whole_run<ComplexWelfordState>(ReduceOp::Welford, std::vector<c128>{{1.0, kInf}},
                                                WholeRun{.index_base = 1}, stored);
  EXPECT_TRUE(std::isnan(w.mean_re));
  EXPECT_EQ(w.mean_im, kInf);
  EXPECT_EQ(w.count, 2u);
  const std::vector<c64> ys = {{1.0f, 2.0f}, {3.0f, -2.0f}};
  const auto v = whole_run<ComplexWelfordState>(ReduceOp::Welford, ys, false);
  EXPECT_EQ(v.mean_re, 2.0);
  EXPECT_EQ(v.mean_im, 0.0);
  // The mean is 2 + 0i. Real deviations of -1 and 1 add 2, and imaginary ones of 2 and -2 add 8.
  EXPECT_EQ(v.m2, 2.0 + 8.0);
}

// ---------------------------------------------------------------------------
// Argmax and argmin.

TEST(ReduceKernels, ArgFirstNanWinsThenFirstExtreme) {
  using A32 = ArgAccumulator<float>;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const bool contig : {false, true}) {
    const std::vector<float> four = {1.0f, nan, 3.0f, nan};
    EXPECT_EQ(whole_run<A32>(ReduceOp::ArgMax, four, contig).index, 1u);
    EXPECT_EQ(whole_run<A32>(ReduceOp::ArgMin, four, contig).index, 1u);
    // NaNs at 21 (lane 5) and 32 (lane 0): 21, with its bits.
    std::vector<float> xs(48, 1.0f);
    xs[21] = f32_from_bits(0xFFC12345);
    xs[32] = f32_from_bits(0x7FC00001);
    for (const ReduceOp op : {ReduceOp::ArgMax, ReduceOp::ArgMin}) {
      const A32 a = whole_run<A32>(op, xs, contig);
      EXPECT_EQ(a.index, 21u);
      // The winner keeps its sign and payload, unlike max and min, which return one canonical NaN
      // when they meet one.
      EXPECT_EQ(bits(a.value), 0xFFC12345u);
    }
    // Equal values and zeros of both signs: the earlier wins.
    const std::vector<double> zeros = {-0.0, 0.0, -1.0};
    const auto z = whole_run<ArgAccumulator<double>>(ReduceOp::ArgMax, zeros, contig);
    EXPECT_EQ(z.index, 0u);
    EXPECT_EQ(bits(z.value), bits(-0.0));
  }
  // The repeating 0..4: the first 4 on every path.
  for (const uint64_t n : {15, 16, 17, 31, 32, 33}) {
    std::vector<int16_t> rep(n);
    for (uint64_t i = 0; i < n; ++i) rep[i] = int16_t(i % 5);
    // Even lengths take the contiguous path and odd ones the strided path. Index 4 is the first of
    // the equal maxima at 4, 9, 14 and so on.
    EXPECT_EQ(whole_run<ArgAccumulator<int16_t>>(ReduceOp::ArgMax, rep, n % 2 == 0).index, 4u);
  }
}

TEST(ReduceKernels, ArgIndexBaseStepAndStoredAccumulator) {
  using A = ArgAccumulator<double>;
  const std::vector<double> xs = {1.0, 5.0, 2.0};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    uint64_t base;
    A stored;
    uint64_t index;
  };
  const Case cases[] = {
      {1000, {0, -100.0}, 1003},  // the run's 5.0 at 1000 + 1 * 3
      {1000, {0, 5.0}, 0},        // equal: the lower index, here the stored one
      {1000, {0, nan}, 0},        // a stored NaN stays
      {0, {0, nan}, 3},           // index base 0 overwrites without reading
  };
  // Whether the stored accumulator is read depends on the base alone, so a stored NaN wins at base
  // 1000 and is ignored at base 0. Position 1 with step 3 gives index 3 there.
  for (const Case& c : cases) {
    for (const bool contig : {false, true}) {
      const A a = whole_run<A>(
          ReduceOp::ArgMax, xs,
          WholeRun{.contiguous = contig, .index_base = c.base, .index_step = 3}, c.stored);
      EXPECT_EQ(a.index, c.index) << c.base;
    }
  }
  // Index 12345 + 3 * 23 for the maximum at run position 23 of a leaf.
  std::vector<uint32_t> run(32, 7);
  run[23] = 9;
  EXPECT_EQ(whole_run<ArgAccumulator<uint32_t>>(ReduceOp::ArgMax, run,
                                                WholeRun{.index_base = 12345, .index_step = 3})
                .index,
            12414u);
}

// Equal extremes far apart, in different chunks of a leaf and on both sides
// of long stretches: the first must win.
template <class T>
void expect_first_extreme_across_pieces(uint64_t piece) {
  SCOPED_TRACE(scalar_kind_info(scalar_kind_of<T>).display_name);
  std::mt19937_64 rng(11);
  const uint64_t n = 2 * piece + 40;
  std::vector<T> xs(n);
  // Filler between 20 and 69, strictly inside the range of the tested types, so the planted maxima
  // and minima below are the sole extremes even for int8_t and for unsigned types, whose minimum
  // is 0.
  for (auto& x : xs) x = static_cast<T>(rng() % 50 + 20);
  struct Case {
    uint64_t first, second;
  };
  // The pairs tie across the first boundary, from the second piece into the third, and from near
  // the start of the run to its last element.
  for (const Case c : {Case{piece - 1, piece}, Case{piece + 3, 2 * piece + 1}, Case{7, n - 1}}) {
    std::vector<T> ys = xs;
    ys[c.first] = ys[c.second] = std::numeric_limits<T>::max();
    std::vector<T> zs = xs;
    zs[c.first] = zs[c.second] = std::numeric_limits<T>::min();
    for (const bool contig : {false, true}) {
      EXPECT_EQ(whole_run<ArgAccumulator<T>>(ReduceOp::ArgMax, ys, contig).index, c.first);
      EXPECT_EQ(whole_run<ArgAccumulator<T>>(ReduceOp::ArgMin, zs, contig).index, c.first);
    }
  }
}

TEST(ReduceKernels, ArgNarrowIntegersJoinTheirPieces) {
  // A piece is 4080 elements here and 1048560 for the 16-bit types, so the runs hold 8200 and
  // 2097160 elements.
  expect_first_extreme_across_pieces<int8_t>(255 * 16);
  expect_first_extreme_across_pieces<uint8_t>(255 * 16);
  expect_first_extreme_across_pieces<int16_t>(65535 * 16);
  expect_first_extreme_across_pieces<uint16_t>(65535 * 16);
}

// bool argmax is the first true element and argmin the first false one, at
// any position of a run (leaf vectors, their ends and the tail), whatever
// nonzero byte makes it true; with none there, the first element.
TEST(ReduceKernels, BoolArgFindsTheFirstOfItsClass) {
  using A = ArgAccumulator<uint8_t>;
  const auto arg_run = [](ReduceOp op, const std::vector<uint8_t>& xs, bool contig) {
    return whole_run<A>(op, xs,
                        WholeRun{.contiguous = contig, .spacing = 2, .as_bool = true});
  };
  for (const uint64_t n : {1, 15, 16, 17, 130, 300, 1000}) {
    for (const bool contig : {false, true}) {
      const std::vector<uint8_t> falses(n, 0);
      // 0x80 has its lowest bit clear, so a kernel that tested just that bit would read these
      // elements as false.
      const std::vector<uint8_t> trues(n, 0x80);
      EXPECT_EQ(arg_run(ReduceOp::ArgMax, falses, contig).index, 0u) << n;
      EXPECT_EQ(arg_run(ReduceOp::ArgMin, trues, contig).index, 0u) << n;
      for (uint64_t at = 0; at < n; ++at) {
        std::vector<uint8_t> one_true = falses;
        // Gives 1 to 255 as the position grows, so the planted byte is never 0 and takes many
        // different bit patterns.
        one_true[at] = static_cast<uint8_t>(1 + at % 255);
        if (at + 5 < n) one_true[at + 5] = 1;  // a later true does not win
        const A max = arg_run(ReduceOp::ArgMax, one_true, contig);
        // Stops the test at the first wrong position, since this loop covers every position of
        // each length.
        ASSERT_EQ(max.index, at) << n << (contig ? " contiguous" : " strided");
        // The stored value is the truth value 1, whatever byte stood in the input.
        EXPECT_EQ(max.value, 1);
        std::vector<uint8_t> one_false = trues;
        one_false[at] = 0;
        if (at + 5 < n) one_false[at + 5] = 0;
        const A min = arg_run(ReduceOp::ArgMin, one_false, contig);
        ASSERT_EQ(min.index, at) << n << (contig ? " contiguous" : " strided");
        EXPECT_EQ(min.value, 0);
      }
    }
  }
}

// Max and min of the narrower integers over random runs of every leaf
// shape, against the standard library.
template <class T>
void expect_extremes_of_random_runs() {
  SCOPED_TRACE(scalar_kind_info(scalar_kind_of<T>).display_name);
  // The size and signedness give each tested type its own seed, for example 32 for int8_t and 31
  // for uint8_t.
  std::mt19937_64 rng(sizeof(T) * 31 + std::is_signed_v<T>);
  for (const uint64_t n : {1, 15, 16, 17, 63, 64, 65, 129, 255, 256, 257, 1000, 4099}) {
    std::vector<T> xs(n);
    for (auto& x : xs) x = static_cast<T>(rng());
    // These are iterators into xs, which stays unchanged while they are in use. With duplicates it
    // does not matter which one they point at, as only values are compared.
    const auto [lo, hi] = std::minmax_element(xs.begin(), xs.end());
    for (const bool contig : {false, true}) {
      EXPECT_EQ(whole_run<T>(ReduceOp::Max, xs, contig), *hi) << n;
      EXPECT_EQ(whole_run<T>(ReduceOp::Min, xs, contig), *lo) << n;
    }
  }
}

TEST(ReduceKernels, NarrowIntegerExtremesOverRandomRuns) {
  expect_extremes_of_random_runs<int8_t>();
  expect_extremes_of_random_runs<uint8_t>();
  expect_extremes_of_random_runs<int16_t>();
  expect_extremes_of_random_runs<uint16_t>();
  expect_extremes_of_random_runs<int32_t>();
  expect_extremes_of_random_runs<uint32_t>();
}

TEST(ReduceKernels, ArgComparesByTheDtypesOrder) {
  struct Case {
    ScalarKind kind;
    ReduceOp op;
    // Raw element bits, of which the low `itemsize` bytes are used.
    std::vector<uint64_t> patterns;
    uint64_t index;
  };
  // The same bits can order differently by dtype: 0xFF is -1 as I8 and loses to 1, but is 255 as
  // U8 and wins; 2^63 is the smallest I64 but a large U64. For F16, 0x7BFF and 0xFBFF are the
  // largest finite magnitudes, next to the infinities 0x7C00 and 0xFC00, and the zeros 0x8000 and
  // 0x0000 tie, so the first wins.
  const Case cases[] = {
      {ScalarKind::I8, ReduceOp::ArgMax, {0xFF, 1}, 1},
      {ScalarKind::U8, ReduceOp::ArgMax, {0xFF, 1}, 0},
      {ScalarKind::I64, ReduceOp::ArgMin, {0, uint64_t{1} << 63}, 1},
      {ScalarKind::U64, ReduceOp::ArgMin, {0, uint64_t{1} << 63}, 0},
      {ScalarKind::F16, ReduceOp::ArgMax, {0x7C00, 0x7C01}, 1},  // a NaN beats +inf
      {ScalarKind::F16, ReduceOp::ArgMax, {0x7BFF, 0x7C00}, 1},
      {ScalarKind::F16, ReduceOp::ArgMin, {0xFBFF, 0xFC00}, 1},
      {ScalarKind::F16, ReduceOp::ArgMin, {0x0001, 0xFE00}, 1},  // a negative NaN counts
      {ScalarKind::F16, ReduceOp::ArgMax, {0x8000, 0x0000}, 0},
      {ScalarKind::Bool, ReduceOp::ArgMin, {1, 1, 0}, 2},
  };
  for (const Case& c : cases) {
    const uint64_t item = scalar_kind_info(c.kind).itemsize;
    // Repeated to 35 elements so that the leaf and the tail both take part;
    // the winner is the pattern at its first place.
    std::vector<std::byte> in;
    for (uint64_t i = 0; i < 35; ++i) {
      // Positions past the patterns repeat the first one, so a winner at position 1 or 2 occurs
      // once, and a winner at position 0 has later equals that must lose to it.
      const uint64_t v = i < c.patterns.size() ? c.patterns[i] : c.patterns[0];
      // Takes the first `item` bytes of the 64-bit value, which are its low bytes on a
      // little-endian machine.
      in.insert(in.end(), reinterpret_cast<const std::byte*>(&v),
                reinterpret_cast<const std::byte*>(&v) + item);
    }
    std::array<std::byte, 16> acc{};
    const ReduceRunArgs args{in.data(), in.size(), acc.data(), 16,   35,  int64_t(item),
                             0,         1,         0,          true, true};
    kernels(c.op, c.kind)(nullptr, args, true, true);
    // The index fills the first 8 bytes of the accumulator for each of these dtypes, so it can be
    // read without knowing the value's type.
    uint64_t index;
    std::memcpy(&index, acc.data(), 8);
    EXPECT_EQ(index, c.index) << scalar_kind_info(c.kind).display_name;
  }
}

// ---------------------------------------------------------------------------
// Max, min, all and any.

TEST(ReduceKernels, MaxMinPropagateTheCanonicalNan) {
  for (const bool contig : {false, true}) {
    std::vector<double> d = {1.0, f64_from_bits(0xFFF0000000000123), 3.0};
    EXPECT_EQ(bits(whole_run<double>(ReduceOp::Max, d, contig)), 0x7FF8000000000000u);
    // Three elements are folded as a tail; at 64 the NaN at position 1 goes through the lanes
    // instead.
    d.resize(64, 2.0);
    EXPECT_EQ(bits(whole_run<double>(ReduceOp::Min, d, contig)), 0x7FF8000000000000u);
    std::vector<float> f(64, 1.0f);
    f[40] = f32_from_bits(0xFF812345);
    EXPECT_EQ(bits(whole_run<float>(ReduceOp::Min, f, contig)), 0x7FC00000u);
    std::vector<f16> h(70, f16::from_float(1.0f));
    // Position 66 lies past the 64 lanes, so this NaN is met in the tail.
    h[66] = f16::from_bits(0x7C01);
    EXPECT_EQ(whole_run<f16>(ReduceOp::Max, h, contig).bits, 0x7E00);
    h[66] = f16::from_bits(0x7C00);  // infinity is a number
    EXPECT_EQ(whole_run<f16>(ReduceOp::Max, h, contig).bits, 0x7C00);
  }
  // One element comes back bit for bit.
  EXPECT_EQ(
      bits(whole_run<float>(ReduceOp::Max, std::vector<float>{f32_from_bits(0xFFC00001)}, true)),
      0xFFC00001u);
}

TEST(ReduceKernels, MaxMinSignedZeroFollowsThePath) {
  // Two elements: the tail's merge keeps the second of equal f64 values, f16
  // keeps the first.
  EXPECT_EQ(bits(whole_run<double>(ReduceOp::Max, std::vector<double>{-0.0, 0.0}, true)),
            bits(0.0));
  EXPECT_EQ(bits(whole_run<double>(ReduceOp::Max, std::vector<double>{0.0, -0.0}, true)),
            bits(-0.0));
  EXPECT_EQ(bits(whole_run<double>(ReduceOp::Min, std::vector<double>{-0.0, 0.0}, true)),
            bits(0.0));
  const std::vector<f16> hz = {f16::from_bits(0x8000), f16::from_bits(0x0000)};
  EXPECT_EQ(whole_run<f16>(ReduceOp::Max, hz, true).bits, 0x8000);

  // f32, element 1 +0 and 17 -0, the rest negative: in 32 lanes they meet
  // in a merge, which keeps the second. Strided and contiguous runs have the
  // same lanes, so the same bits.
  std::vector<float> f(32, -1.0f);
  // With 16 lanes, elements 1 and 17 would share a lane, whose step keeps +0 over -0, so the -0
  // expected below also pins the width of 32.
  f[1] = 0.0f;
  f[17] = -0.0f;
  // f16, element 16 +0 and 32 -0: lane 0 holds -0 after the first halving
  // and keeps it against lane 16.
  std::vector<f16> h(64, f16::from_float(-1.0f));
  h[16] = f16::from_bits(0x0000);
  h[32] = f16::from_bits(0x8000);
  for (const bool contig : {false, true}) {
    EXPECT_EQ(bits(whole_run<float>(ReduceOp::Max, f, contig)), bits(-0.0f));
    EXPECT_EQ(whole_run<f16>(ReduceOp::Max, h, contig).bits, 0x8000);
  }
  // f64 count 16: lanes 1 (-0) and 8 (+0) meet only in the last merge.
  std::vector<double> d(16, -1.0);
  // The first halving moves the +0 from lane 8 into lane 0. The last one compares lane 0 with lane
  // 1, finds them equal and returns the second, which is -0.
  d[1] = -0.0;
  d[8] = 0.0;
  for (const bool contig : {false, true}) {
    EXPECT_EQ(bits(whole_run<double>(ReduceOp::Max, d, contig)), bits(-0.0));
  }
}

// The f16 lane order written naively: NaN gives 0x7E00; otherwise a lane
// takes an element only when it is strictly above (below) in sign-magnitude
// order, so of -0 and +0 the first stays.
int half_key(f16 h) {
  // Maps both zeros to 0, so a strict comparison sees them as equal. A NaN would rank beyond
  // infinity here, so callers test for NaN before they use the key.
  const int magnitude = h.bits & 0x7FFF;
  return (h.bits & 0x8000) != 0 ? -magnitude : magnitude;
}
RefOp<f16, f16> ref_half_extreme(uint32_t width, bool max) {
  auto merge = [max](f16 a, f16 b) {
    if ((a.bits & 0x7FFF) > 0x7C00 || (b.bits & 0x7FFF) > 0x7C00) return f16::from_bits(0x7E00);
    // Ties keep the first argument, the opposite of ref_max. Lanes, merges and tail share this
    // rule, so no lane_step is given.
    return (max ? half_key(b) > half_key(a) : half_key(b) < half_key(a)) ? b : a;
  };
  return {width, false, [](f16 x, uint64_t) { return x; },
          [merge](f16 a, f16 x, uint64_t) { return merge(a, x); }, merge, {}};
}

TEST(ReduceKernels, HalfExtremesAndArgExtremesOverEveryPattern) {
  std::mt19937_64 rng(16);
  std::vector<f16> every(65536);
  // Each 16-bit pattern occurs once; after the shuffle, NaNs and zeros land in arbitrary lanes.
  for (uint32_t b = 0; b < 65536; ++b) every[b] = f16::from_bits(static_cast<uint16_t>(b));
  std::shuffle(every.begin(), every.end(), rng);
  // Every pattern without the NaNs; then zeros of both signs with only
  // negative (positive) others, where the lane order fixes the zero's sign.
  std::vector<f16> numbers;
  for (f16 h : every) {
    if ((h.bits & 0x7FFF) <= 0x7C00) numbers.push_back(h);
  }
  std::vector<f16> below(5000), above(5000);
  // Both zeros, 1.0 and the smallest subnormal. In `above` a zero is the minimum, and in `below`
  // the maximum.
  const uint16_t pool[] = {0x0000, 0x8000, 0x3C00, 0x0001};
  for (size_t i = 0; i < below.size(); ++i) {
    above[i] = f16::from_bits(pool[rng() % 4]);
    // Flips the sign of nonzero values only, so zeros keep the sign they were drawn with.
    below[i] = f16::from_bits(above[i].bits ^ (above[i].bits & 0x7FFF ? 0x8000 : 0));
  }
  for (const auto* xs : {&every, &numbers, &below, &above}) {
    // 17 elements are fewer than the 64 lanes and fold as a tail, 64 fill one row of lanes, and
    // the longer runs have several rows.
    for (const uint64_t n : {uint64_t{17}, uint64_t{64}, uint64_t{1000}, xs->size()}) {
      const std::vector<f16> part(xs->begin(), xs->begin() + static_cast<ptrdiff_t>(n));
      for (const bool max : {true, false}) {
        const ReduceOp op = max ? ReduceOp::Max : ReduceOp::Min;
        for (const bool contig : {false, true}) {
          EXPECT_EQ(whole_run<f16>(op, part, contig).bits,
                    ref_run(ref_half_extreme(64, max), part).bits)
              << n << (max ? " max" : " min") << (contig ? " contiguous" : " strided");
          // argmax/argmin: the first NaN, else the first extreme.
          uint64_t want = 0;
          // The loop ends once the held element is a NaN, so the first NaN stays. Before that, the
          // strict comparison keeps the first of equal extremes.
          for (uint64_t i = 1; i < n && (part[want].bits & 0x7FFF) <= 0x7C00; ++i) {
            const int k = half_key(part[i]), held = half_key(part[want]);
            if ((part[i].bits & 0x7FFF) > 0x7C00 || (max ? k > held : k < held)) want = i;
          }
          const auto arg = whole_run<ArgAccumulator<f16>>(max ? ReduceOp::ArgMax : ReduceOp::ArgMin,
                                                         part, contig);
          EXPECT_EQ(arg.index, want) << n << (contig ? " contiguous" : " strided");
          EXPECT_EQ(arg.value.bits, part[want].bits);
        }
      }
    }
  }
}

TEST(ReduceKernels, SixtyFourBitExtremesOverRandomRuns) {
  std::mt19937_64 rng(64);
  for (const uint64_t n : {1, 15, 16, 17, 100, 4099}) {
    std::vector<int64_t> xs(n);
    for (auto& x : xs) x = static_cast<int64_t>(rng());
    // The conversion keeps the 64 bits, so both types are tested on the same patterns; those with
    // the top bit set are the smallest as signed and the largest as unsigned.
    const std::vector<uint64_t> us(xs.begin(), xs.end());
    const auto [xs_min, xs_max] = std::minmax_element(xs.begin(), xs.end());
    const auto [us_min, us_max] = std::minmax_element(us.begin(), us.end());
    for (const bool contig : {false, true}) {
      EXPECT_EQ(whole_run<int64_t>(ReduceOp::Max, xs, contig), *xs_max);
      EXPECT_EQ(whole_run<int64_t>(ReduceOp::Min, xs, contig), *xs_min);
      EXPECT_EQ(whole_run<uint64_t>(ReduceOp::Max, us, contig), *us_max);
      EXPECT_EQ(whole_run<uint64_t>(ReduceOp::Min, us, contig), *us_min);
    }
  }
}

TEST(ReduceKernels, IntegerAndBoolExtremes) {
  EXPECT_EQ(whole_run<uint8_t>(ReduceOp::Max, std::vector<uint8_t>{200, 100}, true), 200);
  // -56 has the same byte as the 200 above, and here it loses to 100.
  EXPECT_EQ(whole_run<int8_t>(ReduceOp::Max, std::vector<int8_t>{-56, 100}, true), 100);
  std::vector<uint8_t> bytes(300, 1);
  // The byte 0xFF is -1 as int8_t, the minimum, and 255 as uint8_t, the maximum.
  bytes[250] = 0xFF;
  EXPECT_EQ(whole_run<int8_t>(ReduceOp::Min, std::vector<int8_t>(bytes.begin(), bytes.end()), true),
            -1);
  EXPECT_EQ(whole_run<uint8_t>(ReduceOp::Max, bytes, true), 255);
  EXPECT_EQ(whole_run<int64_t>(ReduceOp::Min,
                               std::vector<int64_t>{0, std::numeric_limits<int64_t>::min()}, false),
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(whole_run<uint64_t>(ReduceOp::Min, std::vector<uint64_t>{0, uint64_t{1} << 63}, true),
            0u);
  for (const bool contig : {false, true}) {
    for (const uint64_t n : {3, 128, 300}) {
      std::vector<uint8_t> all_true(n, 1);
      // The only false element sits just before the end, so a kernel that stopped early would
      // report true.
      all_true[n - 2] = 0;
      EXPECT_EQ(bool_run(ReduceOp::All, all_true, contig), 0);
      EXPECT_EQ(bool_run(ReduceOp::Min, all_true, contig), 0);
      all_true[n - 2] = 1;
      EXPECT_EQ(bool_run(ReduceOp::All, all_true, contig), 1);
      std::vector<uint8_t> all_false(n, 0);
      EXPECT_EQ(bool_run(ReduceOp::Any, all_false, contig), 0);
      all_false[n / 2] = 1;
      EXPECT_EQ(bool_run(ReduceOp::Any, all_false, contig), 1);
      EXPECT_EQ(bool_run(ReduceOp::Max, all_false, contig), 1);
    }
  }
}

// ---------------------------------------------------------------------------
// The table: every pair the reductions use, nothing else.

TEST(ReduceKernels, TableHoldsTheEightyNinePairs) {
  // One row per entry of `ops`, in the same order, and one character per dtype. The loop below
  // indexes these strings without a bounds check, so a new ScalarKind needs another character in
  // each row.
  const std::string_view expected[] = {
      // op: the dtypes in ScalarKind order i8 i16 i32 i64 u8 u16 u32 u64 f16 f32 f64 c64 c128 bool
      "11111111111111",  // sum (u64 through the i64 kernels)
      "11111111111110",  // product
      "11111111111111",  // welford
      "11111111111001",  // argmax
      "11111111111001",  // argmin
      "11111111111001",  // max
      "11111111111001",  // min
      "00000000000001",  // all
      "00000000000001",  // any
  };
  const ReduceOp ops[] = {ReduceOp::Sum,    ReduceOp::Product, ReduceOp::Welford,
                          ReduceOp::ArgMax, ReduceOp::ArgMin,  ReduceOp::Max,
                          ReduceOp::Min,    ReduceOp::All,     ReduceOp::Any};
  int distinct = 0;
  for (size_t o = 0; o < 9; ++o) {
    for (size_t k = 0; k < SCALAR_KIND_COUNT; ++k) {
      const auto kind = static_cast<ScalarKind>(k);
      const ReduceKernelSet* set = reduce_kernel_set(ops[o], kind);
      EXPECT_EQ(set != nullptr, expected[o][k] == '1') << o << " " << k;
      // Leaves out the u64 sum and product, which are served by the i64 kernels. The rows hold 14
      // + 13 + 14 + 4 * 12 + 1 + 1 = 91 pairs, and 89 remain.
      if (set != nullptr && !(kind == ScalarKind::U64 && o < 2)) ++distinct;
    }
  }
  EXPECT_EQ(distinct, 89);
  EXPECT_EQ(reduce_leaf_width(ReduceOp::Sum, ScalarKind::ComplexF64, true), 8u);
  EXPECT_EQ(reduce_leaf_width(ReduceOp::Max, ScalarKind::I16, true), 64u);
  EXPECT_EQ(reduce_leaf_width(ReduceOp::Welford, ScalarKind::F32, false), 8u);
  // An 8-byte index followed by an 8-byte double.
  EXPECT_EQ(kernels(ReduceOp::ArgMax, ScalarKind::F64).acc_size, 16);
}

}  // namespace
}  // namespace voq
