// The compressed body of a block-compressed array as others may borrow it:
// the archive writer copies these blocks into a file unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/codec_config.h"
#include "dimension.h"
#include "dtype.h"
#include "storage/storage_params.h"

namespace voq {

// Locations of blocks 2k and 2k+1: 24 bytes, little-endian on disk; offsets
// count from the start of the data bytes. Block i is slot i % 2 of record i/2.
struct BlockLocationPair {
  uint64_t offsets[2] = {0, 0};
  uint32_t lengths[2] = {0, 0};
  friend bool operator==(const BlockLocationPair&, const BlockLocationPair&) = default;
};
static_assert(sizeof(BlockLocationPair) == 24);

// A view that borrows the storage's bytes: it must not outlive the storage.
struct EncodedBlocks {
  Dtype dtype;
  Dtype item_dtype;  // the codec's item info; equal to `dtype` for our own bodies
  uint8_t filter_count = 0;
  std::array<Filter, FILTERS_MAX> filters{};
  std::span<const std::byte> data;
  std::span<const BlockLocationPair> locations;
  uint64_t nitems = 0;
  uint32_t block_size = 0;
  StorageParams params;
  Dims shape;

  std::span<const Filter> filter_list() const { return {filters.data(), filter_count}; }
};

}  // namespace voq
