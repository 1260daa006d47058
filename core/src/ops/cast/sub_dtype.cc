/*
 * Looks a field name up in the input's dtype and serves reads of that field through the input's
 * own read. The lookup fixes the field's dtype and byte offset once. A read then fetches whole
 * struct elements and either moves the start of that buffer to the field or copies the field's
 * items into the caller's memory.
 */
#include "ops/cast/sub_dtype.h"

#include "read_context.h"
#include "storage/scalar.h"
#include "util/nd_copy.h"

namespace voq {

Result<SubDtype> sub_dtype_new(ArrayRef input, std::string_view name) {
  const Dtype& dtype = input.meta().dtype;
  if (!dtype.shape().empty()) {
    return fail(ErrorKind::UnsupportedDtype,
                "Can only take sub-field of a struct dtype with non-custom shape, but got dtype {}",
                dtype);
  }
  for (const DtypeField& field : dtype.fields()) {
    if (field.name != name) continue;
    if (field.dtype.itemsize() == 0) {
      return std::unexpected(zero_sized_dtype_error(field.dtype));
    }
    return SubDtype(field.dtype, std::move(input), field.offset);
  }
  return fail(ErrorKind::UnsupportedDtype, "dtype {} does not have a field named '{}'", dtype,
              name);
}

Result<StridedBuf> SubDtype::read(std::span<const Range> region, ReadContext& ctx,
                                  StridedBuf* out) const {
  const ArrayMeta& meta = input_.meta();
  const size_t ndim = meta.shape.size();
  if (region.size() != ndim) {
    return std::unexpected(index_ndim_mismatch_error(ndim, region.size()));
  }
  VOQ_TRY_STATUS(check_out_buffer(out, ndim));
  const Dims extents = region_extents(region);
  if (out != nullptr) {
    VOQ_TRY_STATUS(check_out_covers_region(*out, extents.span(), dtype_.itemsize()));
  }
  // The input is read without the caller's buffer, because that buffer is only checked to hold
  // items of the field while the input yields whole structs.
  VOQ_TRY(StridedBuf source, input_.read(region, ctx, nullptr));
  const bool empty = dims_any_zero(extents.span());

  if (out == nullptr) {
    // An empty region may have no bytes to step over, so the start moves only when there is an
    // item. The strides stay the source's: a 4-byte field of a dense 8-byte struct is still
    // stepped 8 bytes at a time.
    if (!empty) source.offset_by(offset_);
    return source;
  }
  StridedBuf result = StridedBuf::writable_borrow(out->data_mut(), out->strides().span());
  if (!empty) {
    // The copy routines move whole items through memcpy: unaligned fields
    // of packed structs are fine.
    strided_buf_copy_from(result, source.data().subspan(offset_), source.strides().span(),
                          extents.span(), dtype_);
  }
  return result;
}

ArrayRef new_array_sub_dtype(SubDtype storage) {
  return new_array(std::move(storage));
}

Result<ArrayRef> sub_dtype_array(ArrayRef input, std::string_view name) {
  VOQ_TRY(SubDtype storage, sub_dtype_new(std::move(input), name));
  return new_array_sub_dtype(std::move(storage));
}

}  // namespace voq
