#include "storage/plain.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "storage/block_shape.h"
#include "storage/layout_hint.h"
#include "storage/leaf_support.h"
#include "util/nd_copy.h"

namespace voq {

namespace {

// The dimensions from outermost to innermost in memory: strided dimensions
// by decreasing stride (ties by dimension number), led by the broadcast ones;
// dimensions of extent 0 or 1 have no place in memory and slot in by number.
DimList dim_order_from_strides(std::span<const uint64_t> shape, std::span<const uint64_t> strides) {
  const size_t ndim = shape.size();
  DimList order;
  for (size_t d = 0; d < ndim; ++d) {
    if (shape[d] >= 2 && strides[d] == 0) order.push_back(static_cast<uint8_t>(d));
  }
  uint8_t* const strided = order.end();
  for (size_t d = 0; d < ndim; ++d) {
    if (shape[d] >= 2 && strides[d] != 0) order.push_back(static_cast<uint8_t>(d));
  }
  std::stable_sort(strided, order.end(),
                   [&](uint8_t a, uint8_t b) { return strides[a] > strides[b]; });
  for (size_t d = 0; d < ndim; ++d) {
    if (shape[d] <= 1) insert_sorted_dim(order, static_cast<uint8_t>(d));
  }
  return order;
}

// The block shape the leaf's params give, derived again with the dimensions
// taken in memory order (`order`, outermost first) instead of index order:
// free extents then grow from the dimension that varies fastest in memory,
// so that pieces cut by it follow the buffer's layout (a Fortran-ordered
// array is cut into column panels, not into short runs of every column).
// Pinned extents stay.
BlockShape block_shape_in_memory_order(const LayoutHint& hint, std::span<const uint8_t> order,
                                       uint64_t budget, std::span<const uint64_t> shape) {
  const size_t ndim = shape.size();
  BlockShape start = BlockShape::with_len(ndim);
  InlineVec<bool, NDIM_MAX> free = InlineVec<bool, NDIM_MAX>::with_len(ndim);
  Dims extents = Dims::with_len(ndim);
  for (size_t i = 0; i < ndim; ++i) {
    const uint8_t d = order[i];
    free[i] = !hint.fixed_dims.get(d);
    start[i] = free[i] ? 1u : hint.block_shape[d];
    extents[i] = shape[d];
  }
  const BlockShape derived = derive_block_shape(start, free, budget, extents);
  BlockShape block = BlockShape::with_len(ndim);
  for (size_t i = 0; i < ndim; ++i) block[order[i]] = derived[i];
  return block;
}

// The dimensions in index order, except that those which step through memory
// (extent 2 or more, stride not 0) trade places among themselves to run by
// decreasing stride. A dimension that repeats one element (stride 0) keeps
// its place: where it lies in memory does not matter to a read.
DimList strided_dims_in_memory_order(std::span<const uint64_t> shape,
                                     std::span<const uint64_t> strides) {
  DimList order;
  DimList positions;
  for (size_t d = 0; d < shape.size(); ++d) {
    order.push_back(static_cast<uint8_t>(d));
    if (shape[d] >= 2 && strides[d] != 0) positions.push_back(static_cast<uint8_t>(d));
  }
  DimList strided = positions;
  std::stable_sort(strided.begin(), strided.end(),
                   [&](uint8_t a, uint8_t b) { return strides[a] > strides[b]; });
  for (size_t i = 0; i < positions.size(); ++i) order[positions[i]] = strided[i];
  return order;
}

}  // namespace

Plain::Plain(Dtype dtype, ExternalRef array, StorageParams params, const std::byte* data,
             Dims shape, StridedBuf::StrideList strides)
    : dtype_(std::move(dtype)),
      array_(std::move(array)),
      params_(std::move(params)),
      data_(data),
      shape_(shape),
      strides_(strides) {}

Result<Plain> Plain::create(ExternalRef array, const std::byte* data,
                            std::span<const uint64_t> shape, std::span<const uint64_t> strides,
                            Dtype dtype, ArrayParams params) {
  const size_t ndim = shape.size();
  if (ndim > NDIM_MAX) return std::unexpected(too_many_dimensions_error(ndim));
  if (strides.size() != ndim) {
    return fail(ErrorKind::InvalidArgument,
                "Strides length {} does not match number of dimensions {}", strides.size(), ndim);
  }
  // Reads take strides as signed offsets; a larger one cannot address memory.
  StridedBuf::StrideList signed_strides = StridedBuf::StrideList::with_len(ndim);
  for (size_t d = 0; d < ndim; ++d) {
    if (strides[d] > uint64_t{std::numeric_limits<int64_t>::max()}) {
      return fail(ErrorKind::InvalidArgument, "Stride {} of dimension {} is too large", strides[d],
                  d);
    }
    signed_strides[d] = static_cast<int64_t>(strides[d]);
  }

  apply_leaf_params_defaults(params, ndim);
  VOQ_TRY(StorageParams resolved,
          resolve_leaf_params(std::move(params), shape, dtype, STORAGE_FLAG_IN_MEMORY));
  LayoutHint& hint = resolved.hint;
  hint.dim_order = dim_order_from_strides(shape, strides);
  const DimList memory_order = strided_dims_in_memory_order(shape, strides);
  if (!std::is_sorted(memory_order.begin(), memory_order.end())) {
    hint.block_shape = block_shape_in_memory_order(
        hint, memory_order.span(), resolved.shared->block_size / dtype.itemsize(), shape);
  }
  hint.weight_order = sort_dims_by_weight(hint.dim_weights, hint.dim_order);

  return Plain(std::move(dtype), std::move(array), std::move(resolved), data, Dims::from(shape),
               signed_strides);
}

std::optional<std::span<const std::byte>> Plain::memory_range() const {
  uint64_t length = dtype_.itemsize();
  for (size_t d = 0; d < shape_.size(); ++d) {
    if (shape_[d] == 0) return std::nullopt;
    length += checked_mul_or_panic(static_cast<uint64_t>(strides_[d]), shape_[d] - 1);
  }
  return std::span<const std::byte>(data_, length);
}

Result<StridedBuf> Plain::read(std::span<const Range> region, ReadContext& /*ctx*/,
                               StridedBuf* out) const {
  VOQ_TRY_STATUS(check_region(region, shape_.span()));
  VOQ_TRY_STATUS(check_out_buffer(out, shape_.size()));

  // The bytes from the region's first element to the end of its last.
  const Dims extents = region_extents(region);
  bool empty = false;
  for (uint64_t extent : extents) empty |= extent == 0;
  std::span<const std::byte> window(data_, 0);
  if (!empty) {
    uint64_t offset = 0;
    uint64_t length = dtype_.itemsize();
    for (size_t d = 0; d < region.size(); ++d) {
      const auto stride = static_cast<uint64_t>(strides_[d]);
      offset += region[d].begin * stride;
      length += (extents[d] - 1) * stride;
    }
    window = std::span<const std::byte>(data_ + offset, length);
  }

  if (out == nullptr) return StridedBuf::read_only_view(window, strides_.span());

  VOQ_TRY_STATUS(check_out_covers_region(*out, extents.span(), dtype_.itemsize()));
  if (!empty) strided_buf_copy_from(*out, window, strides_.span(), extents.span(), dtype_);
  return StridedBuf::writable_borrow(out->data_mut(), out->strides().span());
}

template ArrayRef new_array(Plain);

}  // namespace voq
