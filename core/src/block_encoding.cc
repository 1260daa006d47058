#include "block_encoding.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "panic.h"
#include "read_context.h"
#include "read_plan.h"
#include "region_read.h"
#include "storage/block_shape.h"
#include "storage/buf.h"
#include "util/aligned_vec.h"
#include "util/nd_copy.h"

namespace voq {

namespace {

constexpr uint64_t SCRATCH_ALIGNMENT_MIN = 128;

uint64_t ceil_div(uint64_t a, uint64_t b) {
  return a / b + (a % b != 0 ? 1 : 0);
}

// The scratch buffer as exactly `len` bytes; it only ever grows, and its
// old contents are not kept when it does.
std::span<std::byte> size_scratch(AlignedVec& scratch, uint64_t len) {
  if (len > scratch.capacity()) {
    scratch.clear();
    scratch.reserve(len);
  }
  scratch.set_len(len);
  return scratch.bytes();
}

// Steps `index` row-major through [first, end) (the last dimension fastest);
// false once every index was visited. A 0-d walk has one index.
bool next_index(Dims& index, const Dims& first, const Dims& end) {
  for (size_t d = index.size(); d-- > 0;) {
    if (++index[d] < end[d]) return true;
    index[d] = first[d];
  }
  return false;
}

// C-order byte strides over `extents`.
StridedBuf::StrideList c_order_strides(std::span<const uint64_t> extents, uint64_t itemsize) {
  StridedBuf::StrideList strides = StridedBuf::StrideList::with_len(extents.size());
  uint64_t stride = itemsize;
  for (size_t d = extents.size(); d-- > 0;) {
    if (stride > uint64_t{std::numeric_limits<int64_t>::max()}) panic("capacity overflow");
    strides[d] = static_cast<int64_t>(stride);
    stride = checked_mul_or_panic(stride, std::max<uint64_t>(extents[d], 1));
  }
  return strides;
}

}  // namespace

BlockEncoding::BlockEncoding(ArrayRef source, BlockShape block_shape, uint32_t block_items,
                             Dims grid, uint64_t block_count, CodecConfig codec,
                             BlockCompressor compressor)
    : source_(std::move(source)),
      block_shape_(block_shape),
      block_items_(block_items),
      grid_(grid),
      block_count_(block_count),
      codec_(codec),
      compressor_(std::move(compressor)) {}

Result<BlockEncoding> BlockEncoding::plan(const ArrayRef& source, ArrayParams& params) {
  const ArrayMeta& meta = source.meta();
  const std::span<const uint64_t> shape = meta.shape.span();
  const size_t ndim = shape.size();

  inherit_params(params, source.params());
  VOQ_TRY_STATUS(resolve_params(params, shape, meta.dtype));
  const BlockShape& block_shape = *params.block_shape;
  VOQ_ASSERT(meta.dtype.itemsize() > 0, "assertion failed: itemsize > 0");
  VOQ_ASSERT(block_shape.size() == ndim, "assertion failed: block_shape.len() == ndim");

  // Checked after every factor: a product that passed 2^32 - 1 once must not
  // come back below it through a later factor of 0.
  uint64_t block_items = 1;
  for (uint32_t extent : block_shape) {
    VOQ_ASSERT(extent > 0, "assertion failed: block_shape[dim] > 0");
    block_items *= extent;  // both factors < 2^32: no 64-bit overflow
    if (block_items > std::numeric_limits<uint32_t>::max()) {
      return fail(ErrorKind::InvalidArgument, "block shape {} has too many items for a block",
                  block_shape);
    }
  }

  // An empty array has no blocks, however many cells the other dimensions
  // would have.
  Dims grid = Dims::with_len(ndim);
  bool empty = false;
  for (size_t d = 0; d < ndim; ++d) {
    grid[d] = ceil_div(shape[d], block_shape[d]);
    empty |= grid[d] == 0;
  }
  uint64_t block_count = 1;
  for (size_t d = 0; d < ndim && !empty; ++d) {
    if (__builtin_mul_overflow(block_count, grid[d], &block_count)) {
      return fail(ErrorKind::InvalidArgument, "block shape {} gives too many blocks for shape {}",
                  block_shape, shape);
    }
  }
  if (empty) block_count = 0;
  // The padded item count is recorded as a 64-bit number; a grid whose
  // edge padding pushes it past 2^64 - 1 could never be read back.
  uint64_t padded_items;
  if (__builtin_mul_overflow(block_count, block_items, &padded_items)) {
    return fail(ErrorKind::InvalidArgument, "array shape {} with block shape {} has too many items",
                shape, block_shape);
  }

  const CodecConfig codec = params.codec.value_or(default_codec_config());
  VOQ_TRY(BlockCompressor compressor, build_compressor(codec, meta.dtype));
  return BlockEncoding(source, block_shape, static_cast<uint32_t>(block_items), grid, block_count,
                       codec, std::move(compressor));
}

Status BlockEncoding::run(ReadContext& ctx, EncodedBlockSink& sink) {
  if (block_count_ == 0) return {};
  const ArrayMeta& meta = source_.meta();
  const std::span<const uint64_t> shape = meta.shape.span();
  const size_t ndim = shape.size();
  const Dtype& dtype = meta.dtype;
  const uint64_t itemsize = dtype.itemsize();

  const uint64_t block_bytes = uint64_t{block_items_} * itemsize;
  ctx.set_read_graph(source_.object());
  // Every element is read once: nodes the reads ask for in parts may compute
  // their whole output for as much.
  const Region whole = full_region(shape);
  const ReadVolumeScope volume(
      ctx, shape_byte_size(shape, 1).value_or(std::numeric_limits<uint64_t>::max()),
      &source_.as_storage(), whole.span());
  Dims block_extents = Dims::with_len(ndim);
  for (size_t d = 0; d < ndim; ++d) block_extents[d] = block_shape_[d];
  const StridedBuf::StrideList block_strides = c_order_strides(block_extents, itemsize);
  const uint64_t bound = compress_bound(block_bytes);
  const NdCopyRoutine copy = nd_copy_routine_for(dtype);
  Dims grid_strides = Dims::with_len(ndim);
  uint64_t grid_stride = 1;
  for (size_t d = ndim; d-- > 0;) {
    grid_strides[d] = grid_stride;
    grid_stride *= grid_[d];  // at most the block count
  }

  // The read shape in blocks: as many new blocks as fit in one source block,
  // scaled toward the source's read size (counted in new blocks).
  const StorageParamsView source_params = source_.params();
  const LayoutHint& source_hint = source_params.hint;
  const ReadSize source_read_size = source_params.shared->read_size;
  VOQ_ASSERT(source_hint.block_shape.size() >= ndim,
             "assertion failed: source block_shape.len() >= ndim");
  Dims read_blocks = Dims::with_len(ndim);
  for (size_t d = 0; d < ndim; ++d) {
    read_blocks[d] = std::max<uint64_t>(source_hint.block_shape[d] / block_shape_[d], 1);
  }
  // A chain of views over compressed leaves is read in reads of at least
  // kBandBytes: a small read of it may take a sliver of every block it meets
  // (see reads_through_windows_only). The blocks written are the same.
  constexpr uint64_t kBandBytes = uint64_t{4} << 20;
  // A graph that shares nodes is read through a plan, band by band: it is
  // read in bands of at least kBandBytes too, so that what each band
  // computes beyond itself (a stencil's halo) stays small beside it.
  std::optional<ReadPlan> plan;
  if (ctx.read_plan() == nullptr && ReadPlan::needed(source_.object())) {
    // The blocks are written away as they are read: the read holds a
    // working size, not the array.
    const uint64_t out_bytes =
        shape_byte_size(shape, itemsize).value_or(std::numeric_limits<uint64_t>::max());
    plan.emplace(source_.object(), whole.span(),
                 ReadPlan::budget_for(ctx, out_bytes, /*working=*/true));
  }
  std::optional<PlanScope> plan_scope;
  if (plan) plan_scope.emplace(ctx, *plan);
  const bool banded = plan.has_value() || reads_through_windows_only(source_);
  const uint64_t read_min = banded ? std::max(source_read_size.min, kBandBytes)
                                   : source_read_size.min;
  const uint64_t read_max = banded ? std::max(source_read_size.max, kBandBytes)
                                   : source_read_size.max;
  scale_block_shape(read_blocks.span(), grid_, grid_, std::max<uint64_t>(read_min / block_bytes, 1),
                    std::max<uint64_t>(read_max / block_bytes, 1), source_hint.dim_weights,
                    source_hint.weight_order);
  Dims read_extent = Dims::with_len(ndim);  // in items
  Dims region_grid = Dims::with_len(ndim);
  const auto size_regions = [&] {
    for (size_t d = 0; d < ndim; ++d) {
      VOQ_ASSERT(read_blocks[d] > 0, "assertion failed: read_shape[dim] > 0");
      read_extent[d] = checked_mul_or_panic(read_blocks[d], block_shape_[d]);
      region_grid[d] = ceil_div(grid_[d], read_blocks[d]);
    }
  };
  size_regions();
  // Regions that cut the blocks of compressed leaves below (rows of whole
  // new blocks over leaves in column strips) each take a sliver of every
  // block they meet, and come back for the next sliver only after all of
  // them: past what the decoded-block cache keeps, each region would decode
  // them all again. Regions then grow along the outermost dim they step
  // along to half a working budget, and are read in pieces that follow the
  // leaves' blocks, so each block is decoded once a region. (Only where the
  // regions span every dim after that one: the blocks go out region after
  // region, and so still in the order of their numbers, which is the order
  // an archive lays them out in.) A reduction at the root reads its own
  // part of its input for each piece: the walks go below it. A graph read
  // through a plan reads each piece through it, where the plan computes no
  // reduction but the root's (pieces across other reductions' rows would
  // compute those rows again).
  const Storage& storage = source_.as_storage();
  const bool folds = storage.folds_its_input();
  bool slabs = false;
  size_t along = 0;
  while (along < ndim && region_grid[along] == 1) ++along;
  if (!plan || !plan->folds_below_root()) {
    bool inner_whole = true;
    for (size_t d = along + 1; d < ndim; ++d) inner_whole &= region_grid[d] == 1;
    const uint64_t whole_bytes =
        shape_byte_size(shape, itemsize).value_or(std::numeric_limits<uint64_t>::max());
    if (along < ndim && inner_whole &&
        step_blocks_waiting(storage, whole.span(), along, read_extent[along], folds)
            .overflow_cache(whole_bytes, ctx)) {
      const uint64_t slab_bytes = ReadPlan::budget_for(ctx, whole_bytes, /*working=*/true) / 2;
      uint64_t line_bytes = itemsize;  // of one row of new blocks along `along`
      for (size_t d = 0; d < ndim; ++d) {
        line_bytes = saturating_mul(line_bytes, d == along ? block_shape_[d] : read_extent[d]);
      }
      const uint64_t before = read_blocks[along];
      read_blocks[along] =
          std::clamp<uint64_t>(slab_bytes / std::max<uint64_t>(line_bytes, 1), before,
                               grid_[along]);
      // (Slabs alike: a last one of a few rows would take a sliver of
      // every block again.)
      read_blocks[along] = ceil_div(grid_[along], ceil_div(grid_[along], read_blocks[along]));
      size_regions();
      // (Not where the first slab has no such cut: read at once, it would
      // take far more than itself.)
      Region first = Region::with_len(ndim);
      for (size_t d = 0; d < ndim; ++d) first[d] = Range{0, std::min(read_extent[d], shape[d])};
      slabs = waiting_cut(storage, first.span(), kBandBytes, folds).has_value();
      if (!slabs) {
        read_blocks[along] = before;
        size_regions();
      }
    }
  }

  // Regions that each hold some of the reductions that fold one compressed
  // leaf together (sums of prefixes of its rows, an output row each) would
  // each decode that leaf again, up to where their last member ends: they
  // grow along the dim they step along while they would, to half a working
  // budget (the array's own bytes, up to 32 MiB: an array within that is
  // read in one region, as numpy() reads it) or four bands, whichever is
  // more. (Not where every region asks those reductions for the same, which
  // the first computes and the others find kept.)
  if (plan && plan->folds_below_root() && !folds && along < ndim) {
    Region first = Region::with_len(ndim);
    for (size_t d = 0; d < ndim; ++d) first[d] = Range{0, std::min(read_extent[d], shape[d])};
    const DimList cut_order = band_cut_order(
        first.span(), c_order_strides(region_extents(first.span()), itemsize).span());
    // (Only where the regions are cut as the whole would be: the plan is
    // prepared once, for the first band's cut.)
    if (cut_order == band_cut_order(whole.span(), c_order_strides(shape, itemsize).span())) {
      plan->prepare(cut_order.span());
      const double once = static_cast<double>(plan->cost_of(whole.span()).shared_decoded);
      const uint64_t most_bytes = std::max(
          ReadPlan::budget_for(
              ctx, shape_byte_size(shape, itemsize).value_or(std::numeric_limits<uint64_t>::max()),
              /*working=*/true) /
              2,
          4 * kBandBytes);
      // (What a region reads of one row of new blocks along `along`: not
      // the blocks' padding past the array's edge.)
      uint64_t line_bytes = itemsize;
      for (size_t d = 0; d < ndim; ++d) {
        line_bytes = saturating_mul(
            line_bytes, d == along ? block_shape_[d] : std::min(read_extent[d], shape[d]));
      }
      while (once > 0 && read_blocks[along] < grid_[along]) {
        // (A region in the middle: the first holds the members that read
        // least. A whole one: the last may hold a few members, read about
        // as dearly as a whole region's.)
        Region middle = first;
        middle[along].begin = std::min(region_grid[along] / 2 * read_extent[along],
                                       shape[along] - read_extent[along]);
        middle[along].end = std::min(middle[along].begin + read_extent[along], shape[along]);
        double regions = 1;
        for (size_t d = 0; d < ndim; ++d) regions *= static_cast<double>(region_grid[d]);
        const double each =
            static_cast<double>(plan->cost_of(middle.span(), first.span()).shared_decoded);
        if (each * regions <= 1.1 * once) break;
        const uint64_t grown = std::min(
            {2 * read_blocks[along], grid_[along], most_bytes / std::max<uint64_t>(line_bytes, 1)});
        if (grown <= read_blocks[along]) break;
        // (Regions alike, as for slabs, where that still grows them.)
        const uint64_t even = ceil_div(grid_[along], ceil_div(grid_[along], grown));
        read_blocks[along] = even > read_blocks[along] ? even : grown;
        size_regions();
      }
    }
  }

  const uint64_t alignment = std::max<uint64_t>(dtype.alignment(), SCRATCH_ALIGNMENT_MIN);
  AlignedVec read_scratch(alignment);
  AlignedVec block_scratch(alignment);
  AlignedVec compressed_scratch(alignment);
  const Dims zeros = Dims::with_len(ndim);
  Region region = Region::with_len(ndim);
  Dims region_extents = Dims::with_len(ndim);
  Dims first_block = Dims::with_len(ndim);
  Dims end_block = Dims::with_len(ndim);
  Dims copy_extents = Dims::with_len(ndim);
  Dims k = zeros;
  do {
    // Read region k, whole blocks except where the array ends.
    bool rows_are_blocks = true;  // every dimension but the first spans one block
    for (size_t d = 0; d < ndim; ++d) {
      const uint64_t begin = k[d] * read_extent[d];
      const uint64_t len = std::min(read_extent[d], shape[d] - begin);
      region[d] = Range{begin, begin + len};
      region_extents[d] = len;
      first_block[d] = k[d] * read_blocks[d];
      end_block[d] = std::min(first_block[d] + read_blocks[d], grid_[d]);
      rows_are_blocks &= d == 0 || len == block_shape_[d];
    }
    const StridedBuf::StrideList read_strides = c_order_strides(region_extents, itemsize);
    uint64_t region_bytes = itemsize;
    for (uint64_t extent : region_extents) {
      region_bytes = checked_mul_or_panic(region_bytes, extent);
    }
    const std::span<std::byte> read = size_scratch(read_scratch, region_bytes);
    VOQ_TRY_STATUS(ctx.poll_interrupt());
    {
      StridedBuf dest = StridedBuf::writable_borrow(read, read_strides);
      const std::optional<PieceCut> cut =
          slabs ? waiting_cut(storage, region.span(), kBandBytes, folds) : std::nullopt;
      // (A slab of a reduction after the first goes over the blocks the one
      // before went over, piece by piece: see DecodedBlockCache::new_sweep.)
      if (folds && cut && cut->dim != along && region[along].begin != 0) {
        ctx.block_cache().new_sweep();
      }
      if (plan && cut) {
        VOQ_TRY_STATUS(read_cut(region.span(), *cut, ctx, dest,
                                [&](std::span<const Range> piece, StridedBuf& window) {
                                  return read_planned_bands(*plan, piece, ctx, window);
                                }));
      } else if (plan) {
        VOQ_TRY_STATUS(read_planned_bands(*plan, region.span(), ctx, dest));
      } else if (cut) {
        VOQ_TRY_STATUS(read_cut(storage, region.span(), *cut, ctx, dest));
      } else {
        VOQ_TRY_STATUS(storage.read(region.span(), ctx, &dest));
      }
    }

    Dims j = first_block;
    do {
      bool edge = false;
      uint64_t offset = 0;
      uint64_t number = 0;
      for (size_t d = 0; d < ndim; ++d) {
        const uint64_t begin = j[d] * block_shape_[d];
        copy_extents[d] = std::min<uint64_t>(block_shape_[d], shape[d] - begin);
        edge |= copy_extents[d] != block_shape_[d];
        offset += static_cast<uint64_t>(read_strides[d]) * (begin - region[d].begin);
        number += j[d] * grid_strides[d];
      }
      std::span<const std::byte> block;
      if (!edge && rows_are_blocks) {
        // The block already lies in the read buffer as its C-order bytes.
        block = read.subspan(offset, block_bytes);
      } else {
        const std::span<std::byte> padded = size_scratch(block_scratch, block_bytes);
        if (edge) std::memset(padded.data(), 0, padded.size());
        copy(NdCopyRequest{read.subspan(offset), padded, copy_extents.span(), read_strides.span(),
                           block_strides.span(), item_layout(dtype)});
        block = padded;
      }
      const std::span<std::byte> frame = size_scratch(compressed_scratch, bound);
      VOQ_TRY(uint64_t frame_len, compress_block(compressor_, block, frame));
      VOQ_TRY_STATUS(sink.put_block(number, frame.first(frame_len)));
    } while (next_index(j, first_block, end_block));
  } while (next_index(k, zeros, region_grid));
  return {};
}

}  // namespace voq
