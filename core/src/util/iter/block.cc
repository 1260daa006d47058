/*
 * Cuts a region into the blocks of a grid and tells which part of each block lies inside. The
 * constructor does the divisions for every dimension once, and make_block_iter derives the
 * matching range of block indices. As the range iterator moves its index it calls advance_dim or
 * reset_dim, which copy the prepared values, so the walk has to start at first_block, the state
 * the constructor sets up.
 */
#include "util/iter/block.h"

#include <algorithm>

#include "panic.h"

namespace voq {

BlockIter::BlockIter(std::span<const uint64_t> begin, std::span<const uint64_t> end,
                     std::span<const uint64_t> block_shape) {
  size_t ndim = block_shape.size();
  VOQ_ASSERT(begin.size() == ndim && end.size() == ndim,
             "assertion failed: begin.len() == ndim && end.len() == ndim");
  block_shape_ = Dims::from(block_shape);
  spans_ = InlineVec<BlockSpan, NDIM_MAX>::with_len(ndim);
  offset_ = Dims::with_len(ndim);
  len_ = Dims::with_len(ndim);
  for (size_t d = 0; d < ndim; ++d) {
    uint64_t b = begin[d];
    uint64_t e = end[d];
    uint64_t s = block_shape[d];
    VOQ_ASSERT(b <= e, "assertion failed: begin[dim] <= end[dim]");
    VOQ_ASSERT(s != 0, "assertion failed: block_shape[dim] != 0");
    BlockSpan& span = spans_[d];
    span.first_block = b / s;
    span.first_offset = b % s;
    // For 3..10 with extent 4 this is min(1, 7) = 1; for 5..7, inside one block, it is min(3, 2) =
    // 2.
    span.first_len = std::min(s - span.first_offset, e - b);
    span.last_block = e / s;
    span.last_offset = span.first_block == span.last_block ? span.first_offset : 0;
    // For 3..10 with extent 4 the last block is 2 with length 2. For 5..7 first and last block
    // coincide, so the offset 1 is taken off: 3 - 1 = 2.
    span.last_len = e % s - span.last_offset;
    offset_[d] = span.first_offset;
    len_[d] = span.first_len;
  }
}

void BlockIter::check_ndim(size_t ndim) const {
  VOQ_ASSERT(block_shape_.size() == ndim && spans_.size() == ndim && offset_.size() == ndim &&
                 len_.size() == ndim,
             "assertion failed: block_shape.len() == ndim");
}

void BlockIter::advance_dim(size_t dim, const Dims&, const Dims& index) {
  const BlockSpan& span = spans_[dim];
  // An end on a block boundary puts last_block one past the walk, so the final visited block takes
  // the other branch and is full.
  if (index[dim] == span.last_block) {
    offset_[dim] = span.last_offset;
    len_[dim] = span.last_len;
  } else {
    offset_[dim] = 0;
    len_[dim] = block_shape_[dim];
  }
}

void BlockIter::reset_dim(size_t dim, const Dims&, const Dims&) {
  offset_[dim] = spans_[dim].first_offset;
  len_[dim] = spans_[dim].first_len;
}

NdRangeIter<BlockIter> make_block_iter(std::span<const uint64_t> begin,
                                       std::span<const uint64_t> end,
                                       std::span<const uint64_t> block_shape) {
  // Built before the loop below, so its assertions reject unequal lengths and zero extents before
  // anything is indexed or divided.
  BlockIter blocks(begin, end, block_shape);
  Dims first = Dims::with_len(block_shape.size());
  Dims stop = Dims::with_len(block_shape.size());
  for (size_t d = 0; d < block_shape.size(); ++d) {
    const BlockSpan& span = blocks.spans()[d];
    // The stop rounds up without adding to end, which could wrap: 10 / 4 gives 2 + 1 = 3. Without
    // the empty case, 6..6 would yield block 1.
    first[d] = span.first_block;
    // Past the block that holds the last position; an empty dimension has no blocks.
    stop[d] = begin[d] == end[d] ? span.first_block
                                 : end[d] / block_shape[d] + (end[d] % block_shape[d] != 0);
  }
  return make_nd_range_iter(first.span(), stop.span(), std::move(blocks));
}

}  // namespace voq
