/*
 * Stores an array as compressed blocks and decodes them on demand. Compact::create resolves the
 * parameters and accepts a body only if its counts fit the block grid, which later lookups by
 * block number depend on. Compact::read hands the region to the shared block reader together with
 * a CompactBlockDecoder, which calls back into decode_block and check_block for single blocks.
 * Those fetch the block's compressed frame and either decompress it or only check its header.
 */
#include "storage/compact.h"

#include <utility>

#include "read_context.h"
#include "codec/codec.h"
#include "storage/block.h"

namespace voq {

namespace {

// Evaluation weight of one element of compressed blocks.
constexpr float COMPACT_TOTAL_WEIGHT = 8.0f;

// The body's block size, item count and table must describe exactly the grid
// of `block_shape` over `shape`; reads index the table by grid position.
Status check_body_matches(const CompressedBlocks& blocks, std::span<const uint64_t> shape,
                          std::span<const uint32_t> block_shape) {
  // Both products start at 1, so a shape with no dimensions has one block of one item. For shape
  // {5, 4} and block shape {2, 4}, a block holds 8 items, the grid has 3 * 1 blocks, and the body
  // must report 24 items, counting the padding of the edge block.
  uint64_t block_items = 1;
  uint64_t grid_blocks = 1;
  bool overflow = false;
  for (size_t d = 0; d < shape.size(); ++d) {
    const uint64_t block = block_shape[d];
    // Once overflow is set, the short circuit skips further products, and the wrapped values are
    // not used for the size checks.
    overflow = overflow || __builtin_mul_overflow(block_items, block, &block_items);
    if (block == 0) continue;  // refused below through the block size
    // Rounds up by testing the remainder, because adding block - 1 to the extent first could
    // overflow.
    const uint64_t blocks_in_dim = shape[d] / block + (shape[d] % block != 0);
    overflow = overflow || __builtin_mul_overflow(grid_blocks, blocks_in_dim, &grid_blocks);
  }
  if (overflow) {
    return fail(ErrorKind::InvalidArgument,
                "block grid of shape {} with block shape {} is too large", shape, block_shape);
  }
  if (block_items != blocks.block_size()) {
    return fail(ErrorKind::InvalidArgument,
                "compressed body has block_size {} but block shape {} holds {} items",
                blocks.block_size(), block_shape, block_items);
  }
  uint64_t nitems;
  if (__builtin_mul_overflow(grid_blocks, block_items, &nitems) || nitems != blocks.nitems()) {
    return fail(ErrorKind::InvalidArgument,
                "compressed body holds {} items but the block grid has {} blocks of {} items",
                blocks.nitems(), grid_blocks, block_items);
  }
  if (blocks.locations().size() != location_records_for(grid_blocks)) {
    return fail(ErrorKind::InvalidArgument,
                "compressed body has {} block location records but {} blocks need {}",
                blocks.locations().size(), grid_blocks, location_records_for(grid_blocks));
  }
  return {};
}

}  // namespace

// Supplies the read context that decode_block needs, so the block reader passes only a block
// number and a destination.
Status CompactBlockDecoder::operator()(uint64_t i, std::span<std::byte> dst) const {
  return storage.decode_block(i, dst, ctx);
}

Status CompactBlockDecoder::check(uint64_t i, uint64_t block_bytes) const {
  return storage.check_block(i, block_bytes);
}

// Each construction from blocks takes a new source id, which read() passes on to the block reader.
Compact::Compact(CompressedBlocks blocks, StorageParams params, Dims shape)
    : blocks_(std::move(blocks)),
      params_(std::move(params)),
      shape_(shape),
      cache_source_(DecodedBlockCache::new_source_id()) {}

Result<Compact> Compact::create(CompressedBlocks blocks, ArrayParams requested,
                                std::span<const uint64_t> shape) {
  VOQ_TRY(StorageParams params, resolve_leaf_params(std::move(requested), shape, blocks.dtype(),
                                                    STORAGE_FLAG_COMPRESSED));
  // Replaces whatever weight the parameter resolution produced.
  params.hint.total_weight = COMPACT_TOTAL_WEIGHT;
  VOQ_TRY(Dims dims, dims_from(shape));
  // check_body_matches indexes block_shape by the dimensions of shape, so the ranks must agree
  // before it runs.
  VOQ_ASSERT(params.hint.block_shape.size() == dims.size(),
             "assertion failed: block_shape.len() == ndim");
  VOQ_TRY_STATUS(check_body_matches(blocks, dims, params.hint.block_shape));
  // The blocks are moved only here, after the dtype lookup and the body check have used them.
  return Compact(std::move(blocks), std::move(params), dims);
}

Result<StridedBuf> Compact::read(std::span<const Range> region, ReadContext& ctx,
                                 StridedBuf* out) const {
  CompactBlockDecoder decoder = decode_into(ctx);
  const BlockReadEnv env{shape_,       blocks_.dtype(), block_shape(),
                         decoder,      cache_source_,   ctx.reads_more_than_once(this)};
  return read_region_by_blocks(env, params_.hint.dim_order, region, ctx, out);
}

Status Compact::decode_block(uint64_t i, std::span<std::byte> dst, ReadContext& ctx) const {
  // Widened to 64 bits before multiplying, so the product isn't computed in a narrower type. The
  // destination must match a whole block exactly, even for a block at the array's edge.
  const uint64_t expected = uint64_t{blocks_.block_size()} * blocks_.dtype().itemsize();
  if (dst.size() != expected) {
    return fail(ErrorKind::InvalidBufferSize,
                "Buffer size does not match block size: got {}, expected {}", dst.size(), expected);
  }
  VOQ_TRY(std::span<const std::byte> frame, blocks_.block_frame(i));
  const CodecItemInfo& info = blocks_.item_info();
  const BlockDecompressor decompressor{ctx, info.dtype, info.filter_list()};
  // Counted before decompression, so a block whose decompression fails is counted too, but one
  // with a wrong destination size or a failed frame lookup is not.
  ctx.count_block_decoded(*this, i);
  VOQ_TRY_STATUS(decompress_block(decompressor, frame, dst));
  return {};
}

// Looks only at the frame's header, so it needs no destination or context and does not count the
// block as decoded.
Status Compact::check_block(uint64_t i, uint64_t block_bytes) const {
  VOQ_TRY(std::span<const std::byte> frame, blocks_.block_frame(i));
  return check_frame_header(frame, block_bytes);
}

std::optional<EncodedBlocks> Compact::encoded_blocks() const {
  // The item dtype and filters come from the codec's item info and are passed along beside the
  // array's own dtype.
  const CodecItemInfo& info = blocks_.item_info();
  return EncodedBlocks{
      .dtype = blocks_.dtype(),
      .item_dtype = info.dtype,
      .filter_count = info.filter_count,
      .filters = info.filters,
      .data = blocks_.data(),
      .locations = blocks_.locations(),
      .nitems = blocks_.nitems(),
      .block_size = blocks_.block_size(),
      .params = params_,
      .shape = shape_,
  };
}

// Instantiates new_array for Compact in this translation unit, so that callers elsewhere can link
// to it.
template ArrayRef new_array(Compact);

}  // namespace voq
