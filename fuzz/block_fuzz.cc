// The block decoder (Zstandard frame, then the inverse filters) from any
// bytes. The first bytes choose the dtype, up to four filters and the block's
// item count; the rest is the frame. A frame the header check refuses must be
// refused by the decoder with the same error, and a decoded block must encode
// and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "codec/codec.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace voq;
  using namespace voq::fuzz;
  if (size < 4) return 0;
  const Dtype dtype = block_fuzz_dtype(data[0]);
  // Bits 0-2: filter count (0-4); then two bits per filter.
  const uint8_t filter_count = std::min<uint8_t>(data[1] & 7, FILTERS_MAX);
  std::vector<Filter> filters;
  for (uint8_t k = 0; k < filter_count; ++k) {
    filters.push_back(((data[1] >> (3 + k)) & 1) ? Filter::BitShuffle : Filter::ByteShuffle);
  }
  // Blocks of up to about 1 MB keep the runs fast; larger sizes meet nothing
  // new in the decoder.
  const uint64_t items =
      (uint64_t{data[2]} | uint64_t{data[3]} << 8) % ((uint64_t{1} << 20) / dtype.itemsize() + 1);
  const uint64_t block_bytes = items * dtype.itemsize();
  const std::span<const std::byte> frame(reinterpret_cast<const std::byte*>(data) + 4, size - 4);
  ReadContext ctx;
  std::vector<std::byte> block(static_cast<size_t>(block_bytes));
  try {
    AllocLimit limit(ALLOC_LIMIT);
    const Status checked = check_frame_header(frame, block_bytes);
    auto decoded = decompress_block(BlockDecompressor{ctx, dtype, filters}, frame, block);
    if (ctx.pool().outstanding() != 0) broken("a decode left pooled buffers out");
    if (!checked) {
      if (decoded) broken("a frame refused by the header check decodes");
      if (decoded.error().message() != checked.error().message()) {
        broken("the decoder refuses a frame otherwise than the header check");
      }
      return 0;
    }
    if (!decoded) return 0;
    if (*decoded != block_bytes) broken("a decode reports another length than the block's");

    CodecConfig config = default_codec_config();
    if (!set_filters(config, filters)) broken("the filter list is refused");
    Result<BlockCompressor> compressor = build_compressor(config, dtype);
    if (!compressor) broken("no compressor", compressor.error().message());
    std::vector<std::byte> again(static_cast<size_t>(compress_bound(block_bytes)));
    Result<uint64_t> len = compress_block(*compressor, block, again);
    if (!len) broken("a decoded block does not encode", len.error().message());
    std::vector<std::byte> back(block.size());
    auto redecoded = decompress_block(BlockDecompressor{ctx, dtype, filters},
                                      std::span(again).first(*len), back);
    if (!redecoded) broken("a block's own frame does not decode", redecoded.error().message());
    if (back != block) broken("a block does not survive encoding and decoding");
  } catch (const std::bad_alloc&) {
    // A block beyond the limit: heap exhaustion, reported as such.
    if (ctx.pool().outstanding() != 0) broken("a failed decode left pooled buffers out");
  } catch (const InternalError& e) {
    broken("internal failure in the block codec", e.what());
  }
  return 0;
}
