#include "ops/comparison/where_kernels.h"

#include <cstring>

#include "panic.h"

namespace voq {
namespace {

// A whole element of W bytes as one or two unsigned words, so that a
// contiguous selection is a bitwise select the compiler vectorises.
template <size_t W>
struct Words {
  using Word = std::conditional_t<
      W == 1, uint8_t,
      std::conditional_t<W == 2, uint16_t, std::conditional_t<W == 4, uint32_t, uint64_t>>>;
  static constexpr size_t COUNT = W / sizeof(Word);
};

template <size_t W>
void check_width(uint64_t element_size) {
  VOQ_ASSERT(element_size == W, "assertion failed: element_size == width of the where selection");
}

template <size_t W>
void select_strided(std::byte* output, const std::byte* y, const std::byte* condition,
                    uint64_t count, const WhereStrides& strides, uint64_t element_size) {
  check_width<W>(element_size);
  for (uint64_t i = 0; i < count; ++i) {
    const auto at = static_cast<int64_t>(i);
    if (condition[at * strides[2]] == std::byte{0}) {
      std::memcpy(output + at * strides[0], y + at * strides[1], W);
    }
  }
}

template <size_t W>
void select_contiguous(std::byte* __restrict output, const std::byte* __restrict y,
                       const std::byte* __restrict condition, uint64_t count,
                       const WhereStrides& /*strides*/, uint64_t element_size) {
  check_width<W>(element_size);
  using Word = typename Words<W>::Word;
  for (uint64_t i = 0; i < count; ++i) {
    const Word keep = static_cast<Word>(0) - static_cast<Word>(condition[i] != std::byte{0});
    for (size_t k = 0; k < Words<W>::COUNT; ++k) {
      Word x_word;
      Word y_word;
      std::memcpy(&x_word, output + i * W + k * sizeof(Word), sizeof(Word));
      std::memcpy(&y_word, y + i * W + k * sizeof(Word), sizeof(Word));
      const Word chosen = static_cast<Word>((x_word & keep) | (y_word & static_cast<Word>(~keep)));
      std::memcpy(output + i * W + k * sizeof(Word), &chosen, sizeof(Word));
    }
  }
}

void select_any_strided(std::byte* output, const std::byte* y, const std::byte* condition,
                        uint64_t count, const WhereStrides& strides, uint64_t element_size) {
  for (uint64_t i = 0; i < count; ++i) {
    const auto at = static_cast<int64_t>(i);
    if (condition[at * strides[2]] == std::byte{0}) {
      std::memcpy(output + at * strides[0], y + at * strides[1], element_size);
    }
  }
}

struct SizedPair {
  uint64_t itemsize;
  uint64_t min_alignment;
  WhereSelectFn strided;
  WhereSelectFn contiguous;
};

// Alignments from the smaller one up to the item size take the sized pair.
constexpr SizedPair SIZED_PAIRS[] = {
    {1, 1, &select_strided<1>, &select_contiguous<1>},
    {2, 2, &select_strided<2>, &select_contiguous<2>},
    {4, 2, &select_strided<4>, &select_contiguous<4>},
    {8, 4, &select_strided<8>, &select_contiguous<8>},
    {16, 8, &select_strided<16>, &select_contiguous<16>},
};

}  // namespace

WhereSelectFn where_select_for(uint64_t itemsize, uint64_t alignment, bool contiguous) {
  for (const SizedPair& pair : SIZED_PAIRS) {
    if (pair.itemsize == itemsize && alignment >= pair.min_alignment && alignment <= itemsize) {
      return contiguous ? pair.contiguous : pair.strided;
    }
  }
  return &select_any_strided;
}

void where_run_2d(std::span<const uint64_t> dims, size_t ndim,
                  const std::array<std::span<const int64_t>, 3>& strides, WhereSelectFn run,
                  std::byte* output, const std::byte* y, const std::byte* condition,
                  uint64_t element_size) {
  VOQ_ASSERT(ndim == 2 && dims.size() >= 2, "assertion failed: where_run_2d walks two dimensions");
  for (const auto& side : strides) {
    VOQ_ASSERT(side.size() >= 2, "assertion failed: where_run_2d walks two dimensions");
  }
  const uint64_t rows = dims[0];
  const WhereStrides inner = {strides[0][1], strides[1][1], strides[2][1]};
  for (uint64_t r = 0; r < rows; ++r) {
    const auto row = static_cast<int64_t>(r);
    run(output + row * strides[0][0], y + row * strides[1][0], condition + row * strides[2][0],
        dims[1], inner, element_size);
  }
}

}  // namespace voq
