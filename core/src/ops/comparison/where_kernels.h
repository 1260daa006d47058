// The selection kernels of `where`: the output already holds x; every
// element whose condition byte is zero is overwritten with y's element.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace voq {

// Byte strides of one run: output, y, condition.
using WhereStrides = std::array<int64_t, 3>;

// (output, y, condition, count, strides, element size). Contiguous members
// step by the element size through output and y and by 1 through the
// condition and never read `strides`. A condition byte is true when nonzero,
// in every member and path. The output never overlaps y or the condition.
using WhereSelectFn = void (*)(std::byte* output, const std::byte* y, const std::byte* condition,
                               uint64_t count, const WhereStrides& strides, uint64_t element_size);

// The member for an element of `itemsize` bytes aligned to `alignment`: a
// sized member (1, 2, 4, 8 or 16 bytes, whole-element moves; contiguous when
// all three runs are) where the table of sizes and alignments allows, else
// the byte-copying member for any size.
WhereSelectFn where_select_for(uint64_t itemsize, uint64_t alignment, bool contiguous);

// Walks a plan of exactly two dimensions (`dims` outer first, one stride
// list per side in the order output, y, condition), calling `run` once per
// outer index on the inner dimension. Any other rank, or a stride list
// shorter than the rank, stops the call with an internal error.
void where_run_2d(std::span<const uint64_t> dims, size_t ndim,
                  const std::array<std::span<const int64_t>, 3>& strides, WhereSelectFn run,
                  std::byte* output, const std::byte* y, const std::byte* condition,
                  uint64_t element_size);

}  // namespace voq
