/*
 * Copies elements from x or y to the output according to condition bytes, one run at a time.
 * where_select_for scans a table of sized families and returns a function pointer: a dense kernel
 * for packed or repeated runs, a strided kernel for other steps, or a kernel with a run-time width
 * when no family fits. where_run_2d applies such a pointer to each row of a two-dimensional plan.
 * The pointer has to be called on runs that step as it was chosen for, because the dense kernels
 * assume those steps without looking.
 */
#include "ops/comparison/where_kernels.h"

#include <cstring>
#include <type_traits>

#include "panic.h"

namespace voq {
namespace {

// A whole element of W bytes as one or two unsigned words, so that a dense
// selection is a bitwise select the compiler vectorises.
template <size_t W>
struct Words {
  using Word = std::conditional_t<
      W == 1, uint8_t,
      std::conditional_t<W == 2, uint16_t, std::conditional_t<W == 4, uint32_t, uint64_t>>>;
  // W = 16 gives two uint64_t words; the other widths in the table fit in one.
  static constexpr size_t COUNT = W / sizeof(Word);
};

template <size_t W>
void check_width(uint64_t element_size) {
  VOQ_ASSERT(element_size == W, "assertion failed: element_size == width of the where selection");
}

// One element per step, each side at its own stride. The chosen source is a
// pointer select rather than a branch, so random conditions cost no
// mispredictions.
template <size_t W>
void select_strided(std::byte* output, const std::byte* x, const std::byte* y,
                    const std::byte* condition, uint64_t count, const WhereStrides& strides,
                    uint64_t element_size) {
  check_width<W>(element_size);
  for (uint64_t i = 0; i < count; ++i) {
    // The index is made signed because multiplying a uint64_t by a negative stride would yield a
    // huge unsigned offset instead of a step backwards.
    const auto at = static_cast<int64_t>(i);
    const bool keep = condition[at * strides[3]] != std::byte{0};
    const std::byte* source = keep ? x + at * strides[1] : y + at * strides[2];
    std::memcpy(output + at * strides[0], source, W);
  }
}

// Output and condition contiguous; x and y contiguous, or repeated (one
// element for the whole run) where REPEAT_X / REPEAT_Y.
template <size_t W, bool REPEAT_X, bool REPEAT_Y>
void select_dense(std::byte* __restrict output, const std::byte* __restrict x,
                  const std::byte* __restrict y, const std::byte* __restrict condition,
                  uint64_t count, const WhereStrides& /*strides*/, uint64_t element_size) {
  check_width<W>(element_size);
  using Word = typename Words<W>::Word;
  constexpr size_t X_STEP = REPEAT_X ? 0 : W;
  constexpr size_t Y_STEP = REPEAT_Y ? 0 : W;
  for (uint64_t i = 0; i < count; ++i) {
    // The mask is all ones or all zeros. The comparison first reduces a nonzero byte to 1, so a
    // condition byte of 2 with a one-byte Word gives 0 - 1 = 0xFF; subtracting the byte itself
    // would give 0xFE and mix bits of x and y.
    const Word keep = static_cast<Word>(0) - static_cast<Word>(condition[i] != std::byte{0});
    for (size_t k = 0; k < Words<W>::COUNT; ++k) {
      Word x_word;
      Word y_word;
      // memcpy loads the word without requiring x to be aligned for Word, as with 8-byte elements
      // aligned to 4.
      std::memcpy(&x_word, x + i * X_STEP + k * sizeof(Word), sizeof(Word));
      std::memcpy(&y_word, y + i * Y_STEP + k * sizeof(Word), sizeof(Word));
      const Word chosen = static_cast<Word>((x_word & keep) | (y_word & static_cast<Word>(~keep)));
      std::memcpy(output + i * W + k * sizeof(Word), &chosen, sizeof(Word));
    }
  }
}

void select_any_strided(std::byte* output, const std::byte* x, const std::byte* y,
                        const std::byte* condition, uint64_t count, const WhereStrides& strides,
                        uint64_t element_size) {
  for (uint64_t i = 0; i < count; ++i) {
    const auto at = static_cast<int64_t>(i);
    const bool keep = condition[at * strides[3]] != std::byte{0};
    const std::byte* source = keep ? x + at * strides[1] : y + at * strides[2];
    std::memcpy(output + at * strides[0], source, element_size);
  }
}

struct SizedFamily {
  uint64_t itemsize;
  uint64_t min_alignment;
  WhereSelectFn strided;
  WhereSelectFn dense[2][2];  // by [x repeated][y repeated]
};

template <size_t W>
constexpr SizedFamily sized_family(uint64_t min_alignment) {
  return {W,
          min_alignment,
          &select_strided<W>,
          {{&select_dense<W, false, false>, &select_dense<W, false, true>},
           {&select_dense<W, true, false>, &select_dense<W, true, true>}}};
}

// Alignments from the smaller one up to the item size take the sized family.
constexpr SizedFamily SIZED_FAMILIES[] = {
    sized_family<1>(1), sized_family<2>(2), sized_family<4>(2),
    sized_family<8>(4), sized_family<16>(8),
};

}  // namespace

WhereSelectFn where_select_for(uint64_t itemsize, uint64_t alignment,
                               const WhereStrides& run_strides) {
  for (const SizedFamily& family : SIZED_FAMILIES) {
    // The size must match exactly and the alignment must lie between the family's minimum and the
    // size: 4 bytes aligned to 2 qualify, 16 aligned to 4 do not and end at the fallback.
    if (family.itemsize != itemsize || alignment < family.min_alignment || alignment > itemsize) {
      continue;
    }
    const auto element = static_cast<int64_t>(itemsize);
    const auto dense_or_repeated = [&](int64_t stride) { return stride == element || stride == 0; };
    // For 4-byte elements, strides {4, 0, 4, 1} select dense[1][0], x repeated and y packed, while
    // {8, 4, 4, 1} fails the output test and gets the strided kernel.
    if (run_strides[0] == element && run_strides[3] == 1 && dense_or_repeated(run_strides[1]) &&
        dense_or_repeated(run_strides[2])) {
      return family.dense[run_strides[1] == 0][run_strides[2] == 0];
    }
    return family.strided;
  }
  return &select_any_strided;
}

void where_run_2d(std::span<const uint64_t> dims, size_t ndim,
                  const std::array<std::span<const int64_t>, 4>& strides, WhereSelectFn run,
                  std::byte* output, const std::byte* x, const std::byte* y,
                  const std::byte* condition, uint64_t element_size) {
  VOQ_ASSERT(ndim == 2 && dims.size() >= 2, "assertion failed: where_run_2d walks two dimensions");
  for (const auto& side : strides) {
    VOQ_ASSERT(side.size() >= 2, "assertion failed: where_run_2d walks two dimensions");
  }
  const uint64_t rows = dims[0];
  const WhereStrides inner = {strides[0][1], strides[1][1], strides[2][1], strides[3][1]};
  // With zero rows the run pointer is not called, so it may be null. Offsets are in bytes: with an
  // outer stride of 8, row 2 starts 16 bytes in.
  for (uint64_t r = 0; r < rows; ++r) {
    const auto row = static_cast<int64_t>(r);
    run(output + row * strides[0][0], x + row * strides[1][0], y + row * strides[2][0],
        condition + row * strides[3][0], dims[1], inner, element_size);
  }
}

}  // namespace voq
