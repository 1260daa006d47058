#include "compaction.h"

#include <utility>

#include "block_encoding.h"

namespace voq {

namespace {

// Collects each block into the body under construction.
class BuilderSink final : public EncodedBlockSink {
 public:
  explicit BuilderSink(CompressedBodyBuilder& builder) : builder_(builder) {}
  Status put_block(uint64_t number, std::span<const std::byte> frame) override {
    return builder_.record_block(number, frame);
  }

 private:
  CompressedBodyBuilder& builder_;
};

}  // namespace

Result<CompressedBodyBuilder> compact_to_blocks(const ArrayRef& source, ArrayParams& params,
                                                ReadContext& ctx) {
  VOQ_TRY(BlockEncoding encoding, BlockEncoding::plan(source, params));
  VOQ_TRY(CompressedBodyBuilder builder,
          CompressedBodyBuilder::create(
              encoding.block_count(), encoding.block_shape(),
              CodecItemInfo::from(source.meta().dtype, encoding.codec().filter_list())));
  BuilderSink sink(builder);
  VOQ_TRY_STATUS(encoding.run(ctx, sink));
  return builder;
}

Result<Compact> compact_storage_from_array(const ArrayRef& source, ArrayParams& params,
                                           ReadContext& ctx) {
  VOQ_TRY(CompressedBodyBuilder builder, compact_to_blocks(source, params, ctx));
  VOQ_TRY(CompressedBlocks blocks, std::move(builder).finish());
  return Compact::create(std::move(blocks), params, source.meta().shape.span());
}

}  // namespace voq
