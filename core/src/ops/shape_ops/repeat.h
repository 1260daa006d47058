// The lazy view that repeats every element of its input a fixed number of
// times along one dimension: (a, b, c) twice is (a, a, b, b, c, c).
#pragma once

#include <cstdint>
#include <span>

#include "array.h"
#include "dimension.h"
#include "error.h"
#include "ops/shape_ops/multiplied_extent.h"
#include "storage/buf.h"
#include "storage/layout_hint.h"

namespace voq {

// The output has the input's dtype and dimension count; only extent `dim`
// grows from n to n * repeats. Reads split the repeated dimension in two, so
// the input has at most NDIM_MAX - 1 dimensions.
class Repeat final : public MultipliedView {
 public:
  // A view repeating each element of `input` (taken over; released when this
  // fails) `repeats` times along `dim`. InvalidShapeOperation for an input of
  // NDIM_MAX dimensions, a `dim` beyond them, an extent times `repeats` beyond
  // 64 bits ("repeat overflow: ...") and an output byte size beyond 64 bits.
  static Result<Repeat> create(ArrayRef input, uint64_t repeats, uint64_t dim);

  // Reads the covering input region once and replicates it into `out` (or a
  // pooled buffer laid out along the view's dimension list) with at most
  // three strided copies.
  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override;
  std::optional<Region> input_region(size_t input, std::span<const uint64_t> input_shape,
                                     std::span<const Range> region) const override;

 private:
  Repeat(ArrayRef input, uint64_t repeats, Dims shape, LayoutHint hint, uint8_t dim)
      : MultipliedView("Repeat", std::move(input), repeats, shape, std::move(hint), dim) {}
};

Error repeat_overflow_error(uint64_t dim, uint64_t extent, uint64_t repeats);

extern template ArrayRef new_array(Repeat);

}  // namespace voq
