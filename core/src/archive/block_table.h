// Reading an archive's block table: its header, its two sections (copied
// into memory or windows of a memory map) and its dtype, into the
// `CompressedBlocks` of a `Compact` storage.
#pragma once

#include <cstdint>
#include <span>

#include "archive/archive_reader.h"
#include "archive/archive_source.h"
#include "archive/header.h"
#include "codec/codec_config.h"
#include "error.h"
#include "storage/compressed_blocks.h"

namespace voq {

// The code of a header filter; InvalidArchive "unknown filter in header" for
// one without a known kind.
Result<Filter> filter_from_header(v1::FilterKind kind);
v1::FilterKind filter_to_header(Filter filter);

// Whether every block 0 .. block_count - 1 lies inside `data_len` bytes
// (offset <= data_len and length <= data_len - offset). The unused slot of
// an odd table's last record is not looked at; the table must hold
// ceil(block_count / 2) records.
bool block_locations_within(std::span<const BlockLocationPair> locations, uint64_t block_count,
                            uint64_t data_len);

// The block table after the array header, its sections copied into memory.
// `strict` adds the scan of every block location.
Result<CompressedBlocks> read_block_table_heap(ArchiveReader& reader, bool strict);

// The same with the sections as windows of `source`, the map of the whole
// file whose archive starts at the absolute position `start`. The
// locations window must start at an 8-aligned address.
Result<CompressedBlocks> read_block_table_mapped(ArchiveReader& reader, ArchiveSourceRef source,
                                                 uint64_t start, bool strict);

}  // namespace voq
