// The view that drops dimensions of extent 1 from an array without touching
// its data: a read of the view is a read of the input with index 0 supplied
// for every removed dimension.
#pragma once

#include <cstdint>
#include <span>

#include "array.h"
#include "dimension.h"
#include "error.h"
#include "ops/shape_ops/view.h"
#include "storage/buf.h"
#include "storage/layout_hint.h"

namespace voq {

class RemoveDim final : public UnaryView {
 public:
  // A view of `input` without the input dimensions `dims` (any order, at most
  // NDIM_MAX of them; more is internal). Each is checked in the given order:
  // beyond ndim, named twice, or of an extent other than 1 is an
  // InvalidShapeOperation error, and the input is released.
  static Result<RemoveDim> create(ArrayRef input, std::span<const uint64_t> dims);

  RemoveDim(RemoveDim&&) = default;
  RemoveDim& operator=(RemoveDim&&) = default;

  // Checks `out` and the region's dimension count; the ranges themselves are
  // checked by the input, at the input dimensions that carry them. With
  // `out` the input writes straight into out's bytes; without, the input's
  // answer is returned without the strides of the removed dimensions.
  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override;
  std::optional<Region> input_region(size_t input, std::span<const uint64_t> input_shape,
                                     std::span<const Range> region) const override;
  // The input's shared params, this view's hint, and the input's flags
  // without bit 1.
  StorageParamsView params() const override { return params_keeping_input_flags(); }

  // For each output dimension k, the input dimension that carries it.
  std::span<const uint8_t> dim_map() const { return dim_map_.span(); }

 private:
  RemoveDim(ArrayRef input, Dims dims, LayoutHint hint, DimList dim_map)
      : UnaryView("RemoveDim", std::move(input), dims, std::move(hint)), dim_map_(dim_map) {}

  DimList dim_map_;
};

extern template ArrayRef new_array(RemoveDim);

}  // namespace voq
