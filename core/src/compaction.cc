/*
 * Plans the encoding, streams each encoded block into a body builder and, for a whole storage,
 * finishes that body and joins it with the params completed by the plan.
 */
#include "compaction.h"

#include <utility>

#include "block_encoding.h"

namespace voq {

Result<CompressedBodyBuilder> compact_to_blocks(const ArrayRef& source, ArrayParams& params,
                                                ReadContext& ctx) {
  // Planning comes first: the builder is sized by the plan's block count and block shape, and
  // needs its filters.
  VOQ_TRY(BlockEncoding encoding, BlockEncoding::plan(source, params));
  VOQ_TRY(CompressedBodyBuilder builder,
          CompressedBodyBuilder::create(
              encoding.block_count(), encoding.block_shape(),
              CodecItemInfo::from(source.meta().dtype, encoding.codec().filter_list()), &ctx));
  // Each block goes into the body under construction.
  VOQ_TRY_STATUS(encoding.run(ctx, [&](uint64_t number, std::span<const std::byte> frame) {
    return builder.record_block(number, frame);
  }));
  return builder;
}

Result<Compact> compact_storage_from_array(const ArrayRef& source, ArrayParams& params,
                                           ReadContext& ctx) {
  VOQ_TRY(CompressedBodyBuilder builder, compact_to_blocks(source, params, ctx));
  // `finish` consumes the builder, hence the move; `params` was completed in place by the call
  // above.
  VOQ_TRY(CompressedBlocks blocks, std::move(builder).finish());
  return Compact::create(std::move(blocks), params, source.meta().shape.span());
}

}  // namespace voq
