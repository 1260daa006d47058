// Test support: builds `Compact` storages from plain row-major data by
// compressing every block of the grid with the block codec. Only tests
// include this header.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "codec/codec.h"
#include "dimension.h"
#include "dtype.h"
#include "panic.h"
#include "storage/compact.h"
#include "storage/compressed_blocks.h"
#include "storage/params.h"

namespace voq::testing {

// Row-major number of every element: the offset of `index` in `extents`.
inline uint64_t row_major_number(std::span<const uint64_t> index,
                                 std::span<const uint64_t> extents) {
  uint64_t number = 0;
  for (size_t d = 0; d < extents.size(); ++d) number = number * extents[d] + index[d];
  return number;
}

// Steps `index` through [0, extents) row-major; false after the last one.
inline bool next_index(std::span<uint64_t> index, std::span<const uint64_t> extents) {
  for (size_t d = extents.size(); d-- > 0;) {
    if (++index[d] < extents[d]) return true;
    index[d] = 0;
  }
  return false;
}

inline uint64_t product(std::span<const uint64_t> extents) {
  uint64_t p = 1;
  for (uint64_t e : extents) p *= e;
  return p;
}

// The raw bytes of every block of the grid in block-number order: full
// blocks, the cells outside the array filled with `pad`. Copied a row of a
// block at a time (the items of a row that lie in the array are one run in
// both), which keeps the unoptimised builds' tests that make large arrays
// quick.
inline std::vector<std::vector<std::byte>> raw_blocks(std::span<const std::byte> values,
                                                      uint64_t itemsize,
                                                      std::span<const uint64_t> shape,
                                                      std::span<const uint32_t> block_shape,
                                                      std::byte pad = std::byte{0xEE}) {
  const size_t n = shape.size();
  std::vector<uint64_t> grid(n), block(n);
  for (size_t d = 0; d < n; ++d) {
    block[d] = block_shape[d];
    grid[d] = (shape[d] + block[d] - 1) / block[d];
  }
  std::vector<std::vector<std::byte>> blocks;
  if (product(grid) == 0) return blocks;
  // The dims before the last, which number the rows; a 0-d array is one
  // row of one item.
  const size_t outer = n == 0 ? 0 : n - 1;
  const uint64_t row = n == 0 ? 1 : block[outer];
  const uint64_t width = n == 0 ? 1 : shape[outer];
  const std::span<const uint64_t> outer_block = std::span(block).first(outer);
  const std::span<const uint64_t> outer_shape = shape.first(outer);
  std::vector<uint64_t> k(n, 0);
  do {
    std::vector<std::byte> raw(product(block) * itemsize, pad);
    const uint64_t first = n == 0 ? 0 : k[outer] * row;  // within the array: k < grid
    const uint64_t items = std::min(row, width - first);
    std::vector<uint64_t> j(outer, 0), position(outer);
    do {
      bool inside = true;
      for (size_t d = 0; d < outer; ++d) {
        position[d] = k[d] * block[d] + j[d];
        inside = inside && position[d] < shape[d];
      }
      if (inside) {
        std::memcpy(raw.data() + row_major_number(j, outer_block) * row * itemsize,
                    values.data() + (row_major_number(position, outer_shape) * width + first) *
                                        itemsize,
                    items * itemsize);
      }
    } while (next_index(j, outer_block));
    blocks.push_back(std::move(raw));
  } while (next_index(k, grid));
  return blocks;
}

// One frame per raw block, compressed with `filters`.
inline std::vector<std::vector<std::byte>> compress_blocks(
    const std::vector<std::vector<std::byte>>& raw, const Dtype& dtype,
    std::span<const Filter> filters) {
  CodecConfig config = default_codec_config();
  VOQ_ASSERT(set_filters(config, filters).has_value(), "test filters");
  Result<BlockCompressor> compressor = build_compressor(config, dtype);
  VOQ_ASSERT(compressor.has_value(), "test compressor");
  std::vector<std::vector<std::byte>> frames;
  for (const std::vector<std::byte>& block : raw) {
    std::vector<std::byte> frame(compress_bound(block.size()));
    Result<uint64_t> len = compress_block(*compressor, block, frame);
    VOQ_ASSERT(len.has_value(), "test compression");
    frame.resize(*len);
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Params that pin `block_shape`.
inline ArrayParams pinned_block_params(std::span<const uint32_t> block_shape) {
  ArrayParams params;
  VOQ_ASSERT(params_set_block_shape(params, block_shape).has_value(), "test block shape");
  return params;
}

// A storage over the given frames, recorded in block-number order; with
// `read_bytes`, read in pieces of about that many bytes.
inline Result<Compact> compact_from_frames(const std::vector<std::vector<std::byte>>& frames,
                                           const Dtype& dtype, std::span<const Filter> filters,
                                           std::span<const uint64_t> shape,
                                           std::span<const uint32_t> block_shape,
                                           uint64_t read_bytes = 0) {
  VOQ_TRY(CompressedBodyBuilder builder,
          CompressedBodyBuilder::create(frames.size(), block_shape,
                                        CodecItemInfo::from(dtype, filters)));
  for (size_t i = 0; i < frames.size(); ++i) VOQ_TRY_STATUS(builder.record_block(i, frames[i]));
  VOQ_TRY(CompressedBlocks blocks, std::move(builder).finish());
  ArrayParams params = pinned_block_params(block_shape);
  if (read_bytes != 0) set_read_size(params, read_bytes, read_bytes);
  return Compact::create(std::move(blocks), std::move(params), shape);
}

// A storage holding `values` (row-major items of `dtype`) in the given shape.
inline Compact make_compact(std::span<const std::byte> values, const Dtype& dtype,
                            std::span<const uint64_t> shape, std::span<const uint32_t> block_shape,
                            std::span<const Filter> filters = {}, uint64_t read_bytes = 0) {
  const auto frames =
      compress_blocks(raw_blocks(values, dtype.itemsize(), shape, block_shape), dtype, filters);
  Result<Compact> compact =
      compact_from_frames(frames, dtype, filters, shape, block_shape, read_bytes);
  VOQ_ASSERT(compact.has_value(), "test storage");
  return std::move(*compact);
}

}  // namespace voq::testing
