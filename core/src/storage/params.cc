/*
 * Completes partly filled array params and turns them into the records a leaf storage keeps. The
 * setters do not know the array, so a block shape is first checked against its extents in
 * `resolve_params`, which computes in locals and writes the params at its end. `inherit_params`
 * has to run before that, since resolution leaves no block or read field unset for a source to
 * fill. `resolve_leaf_params` resolves its own copy and splits it into a shared record and a
 * layout hint.
 */
#include "storage/params.h"

#include <memory>

#include "storage/block_shape.h"

namespace voq {

const DefaultSizes& default_sizes() {
  static const DefaultSizes sizes;
  return sizes;
}

Status params_set_block_shape(ArrayParams& params, std::span<const uint32_t> extents) {
  if (extents.size() > NDIM_MAX) return std::unexpected(too_many_dimensions_error(extents.size()));
  params.block_shape = BlockShape::from(extents);
  return {};
}

Status params_set_fixed_dims(ArrayParams& params, std::span<const bool> flags) {
  VOQ_TRY(Bitmap fixed, Bitmap::from_bools(flags));
  params.block_shape_fixed_dims = fixed;
  return {};
}

void set_read_size(ArrayParams& params, uint64_t min, uint64_t max) {
  // A minimum of 0 becomes 1, which the read size assertion in `resolve_leaf_params` relies on;
  // (500, 100) becomes (500, 500).
  uint64_t floor = std::max<uint64_t>(min, 1);
  params.read_size = ReadSize{floor, std::max(max, floor)};
}

void params_ensure_codec(ArrayParams& params) {
  if (!params.codec) params.codec = default_codec_config();
}

Status params_set_codec_level(ArrayParams& params, int32_t level) {
  // Runs first because the next line dereferences the codec; a refused level therefore leaves
  // default settings behind in params that had none.
  params_ensure_codec(params);
  return set_compression_level(*params.codec, level);
}

Status params_set_filters(ArrayParams& params, std::span<const Filter> filters) {
  params_ensure_codec(params);
  return set_filters(*params.codec, filters);
}

void inherit_params(ArrayParams& params, const StorageParamsView& source) {
  const SharedParams& shared = *source.shared;
  if (!params.codec) params.codec = shared.codec;
  // Shape and pins move as a pair: the pins tell resolution which extents to keep, and it derives
  // the others again for the new array. Pins the caller set without a shape are overwritten.
  if (!params.block_shape) {
    params.block_shape = source.hint.block_shape;
    params.block_shape_fixed_dims = source.hint.fixed_dims;
  }
  // A caller's fully pinned block shape without a block size gets the source's size here, not the
  // byte size of its own block that `resolve_params` would compute.
  if (!params.block_size) params.block_size = shared.block_size;
  if (!params.read_size) params.read_size = shared.read_size;
}

namespace {

Error invalid_block_shape_error(const BlockShape& block_shape, std::span<const uint64_t> shape) {
  return Error::format(ErrorKind::InvalidArgument, "block_shape {} is invalid for array shape {}",
                       block_shape, shape);
}

}  // namespace

Status resolve_params(ArrayParams& params, std::span<const uint64_t> shape, const Dtype& dtype) {
  const size_t ndim = shape.size();
  // Comes before the cast of `ndim` to 8 bits and the fixed-capacity lists below, which rely on
  // this bound.
  if (ndim > NDIM_MAX) return std::unexpected(too_many_dimensions_error(ndim));
  const uint64_t itemsize = dtype.itemsize();
  if (itemsize == 0) return std::unexpected(zero_sized_dtype_error(dtype));
  const DefaultSizes& defaults = default_sizes();

  if (params.block_shape_fixed_dims && !params.block_shape) {
    return fail(ErrorKind::InvalidArgument,
                "block_shape_fixed_dims is specified but block_shape is not specified");
  }
  // Without flags, a given block shape counts as fully pinned and a missing one as fully free.
  const Bitmap fixed = params.block_shape_fixed_dims.value_or(
      Bitmap::filled(static_cast<uint8_t>(ndim), params.block_shape.has_value()));
  if (fixed.len() != ndim) {
    return fail(ErrorKind::InvalidArgument,
                "ndim does not match block_shape_fixed_dims length: expected {}, got {}", ndim,
                fixed.len());
  }
  // Stays true for zero dimensions, which is why the block size test below also asks for a block
  // shape: with neither given, a 0-dimensional array gets the default 32768 bytes.
  bool all_pinned = true;
  for (size_t i = 0; i < ndim; ++i) all_pinned &= fixed.get(i);

  // Only a fully pinned block shape without a block size leaves the block
  // size to be taken from the block itself.
  std::optional<uint64_t> block_size = params.block_size;
  if (!block_size && (!all_pinned || !params.block_shape)) block_size = defaults.block_size();
  // Counted in items: 32768 bytes of a 4-byte dtype give 8192. The 0 is used when the block size
  // is missing, and in that case no derivation reads the budget.
  const uint64_t budget = block_size.value_or(0) / itemsize;

  BlockShape block_shape;
  if (!params.block_shape) {
    BlockShape ones = BlockShape::with_len(ndim);
    std::fill(ones.begin(), ones.end(), 1u);
    InlineVec<bool, NDIM_MAX> all_free = InlineVec<bool, NDIM_MAX>::with_len(ndim);
    std::fill(all_free.begin(), all_free.end(), true);
    block_shape = derive_block_shape(ones, all_free, budget, shape);
  } else if (params.block_shape->size() != ndim) {
    return fail(ErrorKind::InvalidArgument,
                "ndim does not match block_shape length: expected {}, got {}", ndim,
                params.block_shape->size());
  } else if (all_pinned) {
    block_shape = *params.block_shape;
  } else {
    BlockShape start = BlockShape::with_len(ndim);
    InlineVec<bool, NDIM_MAX> free = InlineVec<bool, NDIM_MAX>::with_len(ndim);
    // A free dimension starts over at 1 whatever extent was given: {10, 77} with dimension 0
    // pinned starts as {10, 1}.
    for (size_t i = 0; i < ndim; ++i) {
      free[i] = !fixed.get(i);
      start[i] = free[i] ? 1u : (*params.block_shape)[i];
    }
    block_shape = derive_block_shape(start, free, budget, shape);
  }

  // Items per block; a product beyond 64 bits cannot be stored or read, so it
  // is refused like any other unusable block shape.
  uint64_t block_items = 1;
  bool overflow = false;
  for (size_t i = 0; i < ndim; ++i) {
    if (block_shape[i] == 0 || block_shape[i] > std::max<uint64_t>(shape[i], 1)) {
      return std::unexpected(invalid_block_shape_error(block_shape, shape));
    }
    // The product wraps on overflow, so the flag has to be kept across rounds: 2^31 * 2^31 * 4
    // wraps to 0, and multiplying that by a further 1 reports no overflow.
    overflow |= __builtin_mul_overflow(block_items, uint64_t{block_shape[i]}, &block_items);
  }
  uint64_t block_bytes = 0;
  overflow |= __builtin_mul_overflow(block_items, itemsize, &block_bytes);
  if (overflow) return std::unexpected(invalid_block_shape_error(block_shape, shape));

  const uint64_t resolved_block_size = std::max<uint64_t>(block_size.value_or(block_bytes), 1);
  ReadSize read_size;
  if (params.read_size) {
    read_size = *params.read_size;
  } else {
    read_size.min = std::max(resolved_block_size, defaults.read_size_floor());
    read_size.max = std::max(read_size.min, defaults.read_size_ceiling());
  }

  // No error return lies past this point, which keeps a failed call from leaving half-resolved
  // params.
  params.block_size = resolved_block_size;
  params.read_size = read_size;
  params.block_shape = block_shape;
  params.block_shape_fixed_dims = fixed;
  return {};
}

Result<StorageParams> resolve_leaf_params(ArrayParams params, std::span<const uint64_t> shape,
                                          const Dtype& dtype, uint8_t flags) {
  VOQ_TRY_STATUS(resolve_params(params, shape, dtype));
  const size_t ndim = shape.size();
  const BlockShape& block_shape = *params.block_shape;
  VOQ_ASSERT(block_shape.size() == ndim, "assertion failed: block_shape.size() == ndim");
  for (size_t i = 0; i < ndim; ++i) {
    VOQ_ASSERT(block_shape[i] <= std::max<uint64_t>(shape[i], 1),
               "assertion failed: block_shape[i] <= max(shape[i], 1)");
  }
  VOQ_ASSERT(params.block_shape_fixed_dims->len() == ndim,
             "assertion failed: fixed_dims.len() == ndim");
  VOQ_ASSERT(*params.block_size > 0, "assertion failed: spec.block_size() > 0");
  VOQ_ASSERT(params.read_size->min > 0, "assertion failed: spec.read_size().min > 0");

  auto shared = std::make_shared<const SharedParams>(SharedParams{
      *params.read_size, *params.block_size, params.codec.value_or(default_codec_config())});
  DimWeights zero_weights = DimWeights::with_len(ndim);
  DimList identity = DimList::with_len(ndim);
  for (size_t i = 0; i < ndim; ++i) identity[i] = static_cast<uint8_t>(i);
  LayoutHint hint =
      make_layout_hint(block_shape, *params.block_shape_fixed_dims, zero_weights, identity, 1.0f);
  return StorageParams{std::move(shared), std::move(hint), flags};
}

}  // namespace voq
