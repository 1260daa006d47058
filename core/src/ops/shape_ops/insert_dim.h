// The view that adds dimensions of extent 1 to an array without touching its
// data: a read of the view is a read of the input with the new dimensions
// dropped from the region.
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

class InsertDim final : public UnaryView {
 public:
  // A view of `input` with one new dimension of extent 1 per entry of
  // `positions`. Positions are gap indices of the input: p puts a new dimension
  // before input dimension p (p == ndim after the last one); they may come in
  // any order and repeat. Errors (the input is released): more than NDIM_MAX
  // dimensions in all (TooManyDimensions), a position above ndim
  // (InvalidShapeOperation).
  //
  // The hint gains, at each new dimension, block extent 1, an unpinned flag and
  // weight 0; each new dimension enters the dimension list in sorted place.
  static Result<InsertDim> create(ArrayRef input, std::span<const uint64_t> positions);
  static Result<InsertDim> create(ArrayRef input, uint64_t position);

  InsertDim(InsertDim&&) = default;
  InsertDim& operator=(InsertDim&&) = default;

  // Checks `out` and the region, then reads the input's part of it. With
  // `out` the input writes straight into out's bytes through out's strides
  // of the input's dimensions; without, the input's answer is returned with
  // stride 0 for every inserted dimension. An empty region reads nothing.
  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override;
  std::optional<Region> input_region(size_t input, std::span<const uint64_t> input_shape,
                                     std::span<const Range> region) const override;
  // The input's shared params, this view's hint, and the input's flags
  // without bit 1: an in-memory input stays readable in one call.
  StorageParamsView params() const override { return params_keeping_input_flags(); }

  // For each input dimension k, the output dimension that carries it.
  std::span<const uint8_t> dim_map() const { return dim_map_.span(); }

 private:
  InsertDim(ArrayRef input, Dims dims, LayoutHint hint, DimList dim_map)
      : UnaryView("InsertDim", std::move(input), dims, std::move(hint)), dim_map_(dim_map) {}

  DimList dim_map_;
};

extern template ArrayRef new_array(InsertDim);

}  // namespace voq
