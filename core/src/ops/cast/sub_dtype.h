// The lazy view of one named field of a struct array as an array of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "array.h"
#include "dtype.h"
#include "error.h"
#include "storage/buf.h"

namespace voq {

// Field `name` of every element of a struct input: the field's dtype, the
// input's shape. A read without a caller buffer hands on the input's buffer
// with its start moved to the field (no copy); the items of such a view may
// be unaligned (a packed struct), so whoever reads it loads through memcpy.
class SubDtype final : public Storage {
 public:
  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return input_.meta().shape.span(); }
  const Dtype& dtype() const override { return dtype_; }
  StorageParamsView params() const override {
    const StorageParams& params = input_.meta().params;
    return {params.shared, params.hint, 0};
  }
  StorageDescription describe() const override { return {"SubDtype", {&input_}}; }

  const ArrayRef& input() const { return input_; }
  uint16_t offset() const { return offset_; }

 private:
  friend Result<SubDtype> sub_dtype_new(ArrayRef input, std::string_view name);
  SubDtype(Dtype dtype, ArrayRef input, uint16_t offset)
      : dtype_(std::move(dtype)), input_(std::move(input)), offset_(offset) {}

  Dtype dtype_;
  ArrayRef input_;
  uint16_t offset_;
};

// The view of the first field named exactly `name` (bytes compared) of
// `input` (taken over; released when this fails). UnsupportedDtype errors:
// an input dtype with a sub-array shape ("Can only take sub-field of a struct
// dtype with non-custom shape, but got dtype {}"); a scalar input or no such
// field ("dtype {} does not have a field named '{}'"); a field of item size 0
// ("arrays of a zero-sized dtype are not supported: {}").
Result<SubDtype> sub_dtype_new(ArrayRef input, std::string_view name);

ArrayRef new_array_sub_dtype(SubDtype storage);

// `sub_dtype_new`, then the new array.
Result<ArrayRef> sub_dtype_array(ArrayRef input, std::string_view name);

}  // namespace voq
