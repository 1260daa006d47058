#include "ops/comparison/where_kernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "panic.h"

namespace voq {
namespace {

// The reference: an element keeps x where its condition byte is nonzero.
std::vector<std::byte> expected_selection(const std::vector<std::byte>& x,
                                          const std::vector<std::byte>& y,
                                          const std::vector<std::byte>& condition, size_t width) {
  std::vector<std::byte> out = x;
  for (size_t i = 0; i < condition.size(); ++i) {
    if (condition[i] == std::byte{0}) std::memcpy(&out[i * width], &y[i * width], width);
  }
  return out;
}

std::vector<std::byte> random_bytes(size_t n, std::mt19937& rng) {
  std::vector<std::byte> bytes(n);
  for (auto& b : bytes) b = static_cast<std::byte>(rng());
  return bytes;
}

TEST(WhereKernels, SizedMembersMatchTheByteCopyInBothLayouts) {
  std::mt19937 rng(3);
  const uint8_t condition_bytes[] = {0, 1, 0, 2, 0x80, 0xFF, 1, 0, 0, 1};
  struct Width {
    uint64_t size, alignment;
  };
  for (const Width w : {Width{1, 1}, Width{2, 2}, Width{4, 4}, Width{4, 2}, Width{8, 8},
                        Width{8, 4}, Width{16, 8}, Width{3, 1}, Width{12, 4}, Width{16, 4}}) {
    for (const uint64_t count : {0, 1, 3, 4, 7, 8, 15, 16, 17, 33, 100}) {
      const auto x = random_bytes(count * w.size, rng);
      const auto y = random_bytes(count * w.size, rng);
      std::vector<std::byte> condition(count);
      for (size_t i = 0; i < count; ++i) {
        condition[i] = static_cast<std::byte>(condition_bytes[(i * 7 + count) % 10]);
      }
      const auto want = expected_selection(x, y, condition, w.size);

      // A contiguous member must not read the strides; the any-size member
      // has no contiguous form and gets the true ones.
      const WhereSelectFn contiguous = where_select_for(w.size, w.alignment, true);
      const bool sized = contiguous != where_select_for(w.size, w.alignment, false);
      const WhereStrides dense = {static_cast<int64_t>(w.size), static_cast<int64_t>(w.size), 1};
      auto out = x;
      contiguous(out.data(), y.data(), condition.data(), count,
                 sized ? WhereStrides{999, -999, 12345} : dense, w.size);
      ASSERT_EQ(out, want) << "contiguous, size " << w.size << " count " << count;

      // The strided member over the same data laid out backwards with gaps.
      const auto stride = static_cast<int64_t>(2 * w.size);
      std::vector<std::byte> out_s(2 * count * w.size + 1), y_s(2 * count * w.size + 1),
          cond_s(3 * count + 1);
      std::byte* out_first = out_s.data() + (count ? (count - 1) * 2 * w.size : 0);
      std::byte* y_first = y_s.data() + (count ? (count - 1) * 2 * w.size : 0);
      for (size_t i = 0; i < count; ++i) {
        std::memcpy(out_first - i * stride, &x[i * w.size], w.size);
        std::memcpy(y_first - i * stride, &y[i * w.size], w.size);
        cond_s[3 * i] = condition[i];
      }
      where_select_for(w.size, w.alignment, false)(out_first, y_first, cond_s.data(), count,
                                                   {-stride, -stride, 3}, w.size);
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(std::memcmp(out_first - i * stride, &want[i * w.size], w.size), 0)
            << "strided, size " << w.size << " count " << count << " element " << i;
      }
    }
  }
}

TEST(WhereKernels, SizedMemberRefusesAnotherWidth) {
  std::byte out[16]{}, y[16]{}, condition[1]{};
  EXPECT_THROW(where_select_for(4, 4, true)(out, y, condition, 1, {}, 8), InternalError);
  EXPECT_THROW(where_select_for(8, 8, false)(out, y, condition, 1, {8, 8, 1}, 4), InternalError);
}

TEST(WhereKernels, Run2dWalksRowsAndRefusesOtherRanks) {
  // Output rows 4 elements apart (2 used), y broadcast along rows, one
  // condition per element.
  std::vector<int32_t> out = {1, 2, -1, -1, 3, 4, -1, -1, 5, 6};
  const std::vector<int32_t> y = {10, 20};
  const std::vector<uint8_t> condition = {1, 0, 0, 1, 0, 0};
  const uint64_t dims[] = {3, 2};
  const int64_t out_strides[] = {16, 4};
  const int64_t y_strides[] = {0, 4};
  const int64_t cond_strides[] = {2, 1};
  const std::array<std::span<const int64_t>, 3> strides = {out_strides, y_strides, cond_strides};
  auto* out_bytes = reinterpret_cast<std::byte*>(out.data());
  const auto* y_bytes = reinterpret_cast<const std::byte*>(y.data());
  const auto* cond_bytes = reinterpret_cast<const std::byte*>(condition.data());
  where_run_2d(dims, 2, strides, where_select_for(4, 4, false), out_bytes, y_bytes, cond_bytes, 4);
  EXPECT_EQ(out, (std::vector<int32_t>{1, 20, -1, -1, 10, 4, -1, -1, 10, 20}));

  const uint64_t no_rows[] = {0, 2};
  where_run_2d(no_rows, 2, strides, nullptr, out_bytes, y_bytes, cond_bytes, 4);  // no call

  EXPECT_THROW(where_run_2d(dims, 3, strides, where_select_for(4, 4, false), out_bytes, y_bytes,
                            cond_bytes, 4),
               InternalError);
  EXPECT_THROW(where_run_2d(std::span<const uint64_t>(dims, 1), 1, strides,
                            where_select_for(4, 4, false), out_bytes, y_bytes, cond_bytes, 4),
               InternalError);
  const std::array<std::span<const int64_t>, 3> short_strides = {
      out_strides, std::span<const int64_t>(y_strides, 1), cond_strides};
  EXPECT_THROW(where_run_2d(dims, 2, short_strides, where_select_for(4, 4, false), out_bytes,
                            y_bytes, cond_bytes, 4),
               InternalError);
}

}  // namespace
}  // namespace voq
