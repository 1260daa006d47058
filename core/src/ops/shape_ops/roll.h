// The lazy view that rotates the elements of an array along one dimension,
// wrapping at the boundary.
#pragma once

#include <cstdint>
#include <span>

#include "array.h"
#include "dimension.h"
#include "error.h"
#include "ops/shape_ops/view.h"
#include "storage/buf.h"

namespace voq {

// Output index i along `dim` shows input index (i - shift) mod E, E the
// extent; shape, dtype and layout are the input's.
class Roll final : public SameLayoutView {
 public:
  // A view rolling `input` (taken over; released when this fails) by `shift`
  // along `dim`; InvalidShapeOperation when `dim` is not below the input's
  // dimension count.
  static Result<Roll> create(ArrayRef input, int64_t shift, uint64_t dim);

  // One input read into the output when the requested range lies on one side
  // of the wrap point, two reads into the two parts of the output when it
  // straddles it; nothing is copied here.
  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override;
  std::optional<Region> input_region(size_t input, std::span<const uint64_t> input_shape,
                                     std::span<const Range> region) const override;
  // A range across the wrap point asks for the input's tail and its head.
  InputBoxes input_boxes(size_t input, std::span<const uint64_t> input_shape,
                         std::span<const Range> region) const override;
  bool names_parts_apart() const override { return true; }
  // Reduced into 0 <= shift < E (0 when E is 0).
  uint64_t shift() const { return shift_; }
  uint8_t dim() const { return dim_; }

 private:
  Roll(ArrayRef input, uint64_t shift, uint8_t dim)
      : SameLayoutView("Roll", std::move(input)), shift_(shift), dim_(dim) {}

  uint64_t shift_;
  uint8_t dim_;
};

// A writable window of the view's bytes, with the view's strides, from
// `offset` elements along `dim` on. A window that would start outside the
// view is an internal failure.
StridedBuf output_window(StridedBuf& view, size_t dim, uint64_t offset);

// Reads `part` of `input` into `view` from `offset` elements along `dim` on:
// the input writes into a writable window of the view's bytes with the
// view's strides. A window that would start outside the view is an internal
// failure. Tile reads its pieces the same way.
Status read_into_output_window(StridedBuf& view, size_t dim, uint64_t offset, const ArrayRef& input,
                               std::span<const Range> part, ReadContext& ctx);

extern template ArrayRef new_array(Roll);

}  // namespace voq
