// The selection kernels of `where`: every output element is the element of x
// where its condition byte is nonzero and the element of y where it is zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace voq {

// Byte strides of one run: output, x, y, condition.
using WhereStrides = std::array<int64_t, 4>;

// (output, x, y, condition, count, strides, element size). A condition byte
// is true when nonzero, in every member and path. The output never overlaps
// x, y or the condition. Whole elements are copied bit for bit.
using WhereSelectFn = void (*)(std::byte* output, const std::byte* x, const std::byte* y,
                               const std::byte* condition, uint64_t count,
                               const WhereStrides& strides, uint64_t element_size);

// The member for an element of `itemsize` bytes aligned to `alignment` and a
// run whose sides step by `run_strides`. A sized member (1, 2, 4, 8 or 16
// bytes, whole-element moves) serves where the table of sizes and alignments
// allows, else the byte-copying member for any size. Of the sized members, a
// dense one serves when the output and the condition are contiguous and x and
// y are each contiguous or repeated (stride 0, one element for the whole
// run); it never reads the strides it is given. Every other run takes the
// strided member.
WhereSelectFn where_select_for(uint64_t itemsize, uint64_t alignment,
                               const WhereStrides& run_strides);

// Walks a plan of exactly two dimensions (`dims` outer first, one stride
// list per side in the order output, x, y, condition), calling `run` once
// per outer index on the inner dimension. Any other rank, or a stride list
// shorter than the rank, stops the call with an internal error.
void where_run_2d(std::span<const uint64_t> dims, size_t ndim,
                  const std::array<std::span<const int64_t>, 4>& strides, WhereSelectFn run,
                  std::byte* output, const std::byte* x, const std::byte* y,
                  const std::byte* condition, uint64_t element_size);

}  // namespace voq
