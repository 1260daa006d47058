/*
 * Builds a storage that keeps a single value and answers reads for a whole shape from it. Reading
 * without a destination returns a view of that value with zero strides; with one, the value is
 * written across the region, by a direct fill when the layout allows it and by a strided copy
 * otherwise. The region and the out buffer are checked before the first write, so a failed read
 * leaves the destination untouched.
 */
#include "storage/scalar.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "storage/leaf_support.h"
#include "util/nd_copy.h"

namespace voq {

template <ScalarKind K>
Result<Scalar<K>> Scalar<K>::create(Value value, std::span<const uint64_t> shape,
                                    ArrayParams params) {
  static_assert(sizeof(Value) <= 16 && alignof(Value) <= 8);
  const size_t ndim = shape.size();
  if (ndim > NDIM_MAX) return std::unexpected(too_many_dimensions_error(ndim));
  apply_leaf_params_defaults(params, ndim);
  VOQ_TRY(StorageParams resolved, resolve_leaf_params(std::move(params), shape, canonical_dtype(K),
                                                      STORAGE_FLAG_IN_MEMORY));
  // A scalar adds no evaluation weight to the operations built on it.
  resolved.hint.total_weight = 0.0f;
  return Scalar(value, Dims::from(shape), std::move(resolved));
}

template <ScalarKind K>
Result<StridedBuf> Scalar<K>::read(std::span<const Range> region, ReadContext& /*ctx*/,
                                   StridedBuf* out) const {
  VOQ_TRY_STATUS(check_region(region, shape_.span()));
  VOQ_TRY_STATUS(check_out_buffer(out, shape_.size()));
  const std::span<const std::byte> element = std::as_bytes(std::span(&value_, 1));
  const StridedBuf::StrideList repeat = StridedBuf::StrideList::with_len(region.size());
  if (out == nullptr) return StridedBuf::read_only_view(element, repeat.span());

  const Dims extents = region_extents(region);
  // An empty region skips the coverage check as well as the write, so a zero-length out is
  // accepted.
  if (!dims_any_zero(extents.span())) {
    VOQ_TRY_STATUS(check_out_covers_region(*out, extents.span(), sizeof(Value)));
    // A row-major, aligned buffer is one run of items: fill it directly.
    const std::span<const int64_t> out_strides = out->strides().span();
    bool row_major = true;
    uint64_t count = 1;
    // Walks from the innermost dimension, with count holding the items inside the current one. For
    // extents (2, 3) of 4-byte items it wants stride 4, then 12, and ends with count 6. An extent
    // of 1 must match too, and an overflow just selects the strided copy.
    for (size_t d = extents.size(); d-- > 0 && row_major;) {
      uint64_t stride = 0;
      row_major = !__builtin_mul_overflow(count, uint64_t{sizeof(Value)}, &stride) &&
                  out_strides[d] >= 0 && static_cast<uint64_t>(out_strides[d]) == stride;
      row_major = row_major && !__builtin_mul_overflow(count, extents[d], &count);
    }
    std::byte* const dst = out->data_mut().data();
    if (row_major && reinterpret_cast<uintptr_t>(dst) % alignof(Value) == 0) {
      splat_fill(element.data(), dst, count, sizeof(Value));
    } else {
      strided_buf_copy_from(*out, element, repeat.span(), extents.span(), canonical_dtype(K));
    }
  }
  return StridedBuf::writable_borrow(out->data_mut(), out->strides().span());
}

#define VOQ_SCALAR_DEFINE(KIND, NAME, TYPE, CLS, WIDTH) \
  template class Scalar<ScalarKind::KIND>;              \
  template ArrayRef new_array(Scalar<ScalarKind::KIND>);
VOQ_SCALAR_TYPES(VOQ_SCALAR_DEFINE)
#undef VOQ_SCALAR_DEFINE

}  // namespace voq
