// The fixed-width pieces of a `.voq` archive and the block grid its headers
// describe.
//
// Layout of one archive, starting at S (all offsets stored relative to S,
// every integer little-endian):
//   "voq1"; the FileMetadata, ArrayHeader and BlockTableHeader frames (each a
//   varint length and the message); the locations and data SectionRefs;
//   zero padding up to an 8-aligned absolute file position; the locations
//   section (one 24-byte BlockLocationPair per two blocks); the data section.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "dimension.h"
#include "storage/encoded_blocks.h"
#include "storage/layout_hint.h"

namespace voq {

// Records are used in place from files and maps.
static_assert(std::endian::native == std::endian::little,
              "the archive's little-endian records are read in place");

inline constexpr std::array<std::byte, 4> ARCHIVE_MAGIC = {std::byte{'v'}, std::byte{'o'},
                                                           std::byte{'q'}, std::byte{'1'}};
inline constexpr uint64_t LOCATION_RECORD_SIZE = sizeof(BlockLocationPair);
static_assert(LOCATION_RECORD_SIZE == 24);

struct SectionRef {
  uint64_t offset = 0;  // from the archive start
  uint64_t len = 0;
  friend bool operator==(const SectionRef&, const SectionRef&) = default;
};
// The locations reference, then the data reference.
inline constexpr size_t SECTION_REFS_SIZE = 32;

// The block grid of an archive: derived from the array header, checked
// against the block table.
struct BlockGrid {
  Dims shape;
  BlockShape block_shape;
  uint64_t padded_items = 0;  // product of ceil(shape / block) * block
  uint32_t block_items = 0;   // product of the block extents
  uint64_t block_count = 0;   // product of ceil(shape / block)
};

constexpr uint64_t ceil_div(uint64_t a, uint64_t b) {
  return a / b + (a % b != 0 ? 1 : 0);
}

// The padded item count, or nothing when it does not fit 64 bits. An extent
// of 0 makes it 0. The block extents must be at least 1.
std::optional<uint64_t> padded_item_count(std::span<const uint64_t> shape,
                                          std::span<const uint32_t> block_shape);
// Blocks in the grid; call only once the padded item count fits.
uint64_t expected_block_count(std::span<const uint64_t> shape,
                              std::span<const uint32_t> block_shape);

}  // namespace voq
