/*
 * Tests the selection kernels directly on raw byte buffers, without arrays or nodes. The first
 * test sweeps element widths, step patterns and run lengths, building each side in its own Side
 * buffer and comparing the kernel's output with a choice made one element at a time. The others
 * cover the width assertion in the sized kernels, and the row walk, rank checks and empty case of
 * where_run_2d.
 */
#include "ops/comparison/where_kernels.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "panic.h"

namespace voq {
namespace {

std::vector<std::byte> random_bytes(size_t n, std::mt19937& rng) {
  std::vector<std::byte> bytes(n);
  for (auto& b : bytes) b = static_cast<std::byte>(rng());
  return bytes;
}

// One side of a run: `count` elements `step` elements apart (0 repeats one
// element, a negative step walks backwards), in a buffer of their own.
struct Side {
  std::vector<std::byte> bytes;
  size_t first = 0;  // byte offset of element 0
  int64_t stride = 0;

  Side(uint64_t count, int64_t step, uint64_t width, std::mt19937& rng) {
    // For count 3, step -2 and width 4, span is 4 elements, the buffer holds 20 bytes, first is 16
    // and stride is -8, so the elements sit at bytes 16, 8 and 0. A zero count still allocates one
    // element, which keeps at(0) inside the buffer.
    const uint64_t span = count == 0 ? 0 : static_cast<uint64_t>(std::abs(step)) * (count - 1);
    bytes = random_bytes((span + 1) * width, rng);
    first = step < 0 ? span * width : 0;
    stride = step * static_cast<int64_t>(width);
  }
  std::byte* at(uint64_t i) { return bytes.data() + first + static_cast<int64_t>(i) * stride; }
};

// Every member against the element-by-element choice, over every way a run
// can step through x, y and the condition: dense, repeated, strided or
// backwards. The output starts as noise, so every element must be written.
TEST(WhereKernels, EveryMemberChoosesWholeElementsInEveryRunShape) {
  std::mt19937 rng(3);
  const uint8_t condition_bytes[] = {0, 1, 0, 2, 0x80, 0xFF, 1, 0, 0, 1};
  struct Width {
    uint64_t size, alignment;
  };
  struct Steps {
    int64_t output, x, y, condition;
  };
  // Steps are counted in elements. For widths with a sized family, the first four entries reach
  // the four dense kernels; each of the others breaks a dense condition and goes to the strided
  // one.
  const Steps steps[] = {{1, 1, 1, 1},  {1, 0, 1, 1},   {1, 1, 0, 1},  {1, 0, 0, 1},
                         {1, 1, 1, 0},  {1, -2, 1, 1},  {1, 1, 3, 1},  {-2, 1, 0, 1},
                         {2, 0, -1, 3}, {-1, -1, -1, -1}};
  // {3, 1}, {12, 4} and {16, 4} match no sized family and exercise the run-time-width kernel; {4,
  // 2} and {8, 4} are sized although aligned below their size.
  for (const Width w : {Width{1, 1}, Width{2, 2}, Width{4, 4}, Width{4, 2}, Width{8, 8},
                        Width{8, 4}, Width{16, 8}, Width{3, 1}, Width{12, 4}, Width{16, 4}}) {
    for (const Steps step : steps) {
      for (const uint64_t count : {0, 1, 3, 7, 8, 15, 16, 17, 33, 100}) {
        Side output(count, step.output, w.size, rng), x(count, step.x, w.size, rng),
            y(count, step.y, w.size, rng), condition(count, step.condition, 1, rng);
        // 7 and 10 share no factor, so ten consecutive elements go through all ten condition
        // bytes. With a condition step of 0 the writes land on one byte and the last one stands.
        for (uint64_t i = 0; i < count; ++i) {
          *condition.at(i) = static_cast<std::byte>(condition_bytes[(i * 7 + count) % 10]);
        }
        const WhereStrides strides = {output.stride, x.stride, y.stride, condition.stride};
        const WhereSelectFn select = where_select_for(w.size, w.alignment, strides);
        // A dense member must not read the strides.
        const auto gap = static_cast<int64_t>(3 * w.size);
        // The gap strides rule out a dense kernel, so a different pointer means select is dense;
        // it is then called with nonsense strides that would misplace its accesses if it used
        // them.
        const bool dense = select != where_select_for(w.size, w.alignment, {gap, gap, gap, 3});
        select(output.at(0), x.at(0), y.at(0), condition.at(0), count,
               dense ? WhereStrides{999, -999, 12345, 7} : strides, w.size);
        for (uint64_t i = 0; i < count; ++i) {
          const std::byte* want = *condition.at(i) != std::byte{0} ? x.at(i) : y.at(i);
          ASSERT_EQ(std::memcmp(output.at(i), want, w.size), 0)
              << "size " << w.size << " align " << w.alignment << " steps " << step.output << ","
              << step.x << "," << step.y << "," << step.condition << " count " << count
              << " element " << i;
        }
      }
    }
  }
}

TEST(WhereKernels, SizedMemberRefusesAnotherWidth) {
  std::byte out[16]{}, x[16]{}, y[16]{}, condition[1]{};
  // This pointer is the dense kernel with y repeated; the next is the strided one, because its
  // condition steps by 2, so both kinds of sized kernel have their width check exercised.
  EXPECT_THROW(where_select_for(4, 4, {4, 4, 0, 1})(out, x, y, condition, 1, {}, 8),
               InternalError);
  EXPECT_THROW(where_select_for(8, 8, {8, 8, 8, 2})(out, x, y, condition, 1, {8, 8, 8, 2}, 4),
               InternalError);
}

TEST(WhereKernels, Run2dWalksRowsAndRefusesOtherRanks) {
  // Output rows 4 elements apart (2 used), x packed, y broadcast along rows,
  // one condition per element.
  std::vector<int32_t> out(10, -1);
  const std::vector<int32_t> x = {1, 2, 3, 4, 5, 6};
  const std::vector<int32_t> y = {10, 20};
  const std::vector<uint8_t> condition = {1, 0, 0, 1, 0, 0};
  const uint64_t dims[] = {3, 2};
  const int64_t out_strides[] = {16, 4};
  const int64_t x_strides[] = {8, 4};
  const int64_t y_strides[] = {0, 4};
  const int64_t cond_strides[] = {2, 1};
  const std::array<std::span<const int64_t>, 4> strides = {out_strides, x_strides, y_strides,
                                                           cond_strides};
  auto* out_bytes = reinterpret_cast<std::byte*>(out.data());
  const auto* x_bytes = reinterpret_cast<const std::byte*>(x.data());
  const auto* y_bytes = reinterpret_cast<const std::byte*>(y.data());
  const auto* cond_bytes = reinterpret_cast<const std::byte*>(condition.data());
  const WhereSelectFn select = where_select_for(4, 4, {4, 4, 4, 1});
  where_run_2d(dims, 2, strides, select, out_bytes, x_bytes, y_bytes, cond_bytes, 4);
  // Row 0 takes 1 from x and 20 from y, row 1 takes 10 from y and 4 from x, row 2 takes 10 and 20
  // from y; the -1 entries are the row gaps, which must stay untouched.
  EXPECT_EQ(out, (std::vector<int32_t>{1, 20, -1, -1, 10, 4, -1, -1, 10, 20}));

  const uint64_t no_rows[] = {0, 2};
  where_run_2d(no_rows, 2, strides, nullptr, out_bytes, x_bytes, y_bytes, cond_bytes,
               4);  // no call

  EXPECT_THROW(
      where_run_2d(dims, 3, strides, select, out_bytes, x_bytes, y_bytes, cond_bytes, 4),
      InternalError);
  EXPECT_THROW(where_run_2d(std::span<const uint64_t>(dims, 1), 1, strides, select, out_bytes,
                            x_bytes, y_bytes, cond_bytes, 4),
               InternalError);
  // The y list is cut to one entry, which the per-side size check has to catch before the inner
  // strides are read.
  const std::array<std::span<const int64_t>, 4> short_strides = {
      out_strides, x_strides, std::span<const int64_t>(y_strides, 1), cond_strides};
  EXPECT_THROW(
      where_run_2d(dims, 2, short_strides, select, out_bytes, x_bytes, y_bytes, cond_bytes, 4),
      InternalError);
}

}  // namespace
}  // namespace voq
