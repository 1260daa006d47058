// The compaction writer: turns any array, a lazy operation chain or a leaf,
// into a new block-compressed `Compact` storage.
//
// The source is pulled through its storage's `read` in read regions of whole
// blocks of the new grid, sized toward the source's read size, so a chain is
// evaluated once, region by region, and never held whole. Every block of a
// region is compressed at once; the data bytes therefore hold the blocks in
// read-region order (row-major inside each region), and the location table,
// indexed by block number, tells where each one lies.
#pragma once

#include "array.h"
#include "error.h"
#include "storage/compact.h"
#include "storage/compressed_blocks.h"
#include "storage/params.h"

namespace voq {

class ReadContext;

// Completes `params` in place (unset fields inherited from the source, then
// resolved against its shape and dtype; it keeps what was written even when
// the call fails) and encodes the source block by block into a new body.
// Every block, edge blocks included, is compressed as a full block whose
// cells outside the array hold zero bytes. `ctx` is handed to every source
// read.
//
// Errors, in the order they can arise: those of `resolve_params`; a block of
// more than 2^32 - 1 items (InvalidArgument "block shape {} has too many
// items for a block") or a block count beyond 64 bits (InvalidArgument),
// both before anything is read; the compressor's; the source reads'; the
// compression's; a compressed block of 2^32 bytes or more (InvalidArgument).
Result<CompressedBodyBuilder> compact_to_blocks(const ArrayRef& source, ArrayParams& params,
                                                ReadContext& ctx);

// Runs `compact_to_blocks` and assembles the new storage: the body, the
// params resolved with flags STORAGE_FLAG_COMPRESSED and a hint of total
// weight 8, and the source's shape. Wrap it with `new_array`.
Result<Compact> compact_storage_from_array(const ArrayRef& source, ArrayParams& params,
                                           ReadContext& ctx);

}  // namespace voq
