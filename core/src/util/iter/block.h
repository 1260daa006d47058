// Walk over the blocks of a block grid that meet a region, with the part of
// each block that lies inside the region.
#pragma once

#include <cstdint>
#include <span>

#include "dimension.h"
#include "util/inline_vec.h"
#include "util/iter/nd.h"

namespace voq {

// One dimension of a block walk, in elements. The per-dimension divisions are
// done once, here, so stepping only copies values.
struct BlockSpan {
  uint64_t first_block = 0;   // the first block touched
  uint64_t first_offset = 0;  // where the region starts inside it
  uint64_t first_len = 0;     // how many of its positions lie in the region
  uint64_t last_block = 0;    // holds the region's end (maybe one past the last touched block)
  uint64_t last_offset = 0;
  uint64_t last_len = 0;  // how many positions of the last block lie in the region
  friend constexpr bool operator==(const BlockSpan&, const BlockSpan&) = default;
};

// The part of the current block that lies in the region: positions
// [block index * block extent + offset, ... + len) in every dimension.
struct BlockPart {
  Dims offset;
  Dims len;
};

// The extension of an `NdRangeIter` over block indices.
class BlockIter {
 public:
  using Item = BlockPart;

  BlockIter(std::span<const uint64_t> begin, std::span<const uint64_t> end,
            std::span<const uint64_t> block_shape);

  const Dims& block_shape() const { return block_shape_; }
  std::span<const BlockSpan> spans() const { return spans_.span(); }
  const Dims& offset() const { return offset_; }
  const Dims& len() const { return len_; }
  Item item() const { return {offset_, len_}; }

  void check_ndim(size_t ndim) const;
  void advance_dim(size_t dim, const Dims& shape, const Dims& index);
  void reset_dim(size_t dim, const Dims& shape, const Dims& index);

 private:
  Dims block_shape_;
  InlineVec<BlockSpan, NDIM_MAX> spans_;
  Dims offset_;
  Dims len_;
};

// The blocks of the grid of `block_shape` that meet [begin, end), in row-major
// order of block index; each item is the block index and the block's part in
// the region. All three lists have the same length; begin > end or a block
// extent of 0 is an internal error. A dimension with begin = end yields
// nothing; a 0-d walk yields one block with empty lists.
NdRangeIter<BlockIter> make_block_iter(std::span<const uint64_t> begin,
                                       std::span<const uint64_t> end,
                                       std::span<const uint64_t> block_shape);

}  // namespace voq
