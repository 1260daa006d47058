// The lazy view that reverses the order of elements along chosen dimensions.
#pragma once

#include <cstdint>
#include <span>

#include "array.h"
#include "dimension.h"
#include "error.h"
#include "ops/shape_ops/view.h"
#include "storage/buf.h"
#include "util/inline_vec.h"

namespace voq {

// Element i along a flipped dimension of extent E is element E - 1 - i of the
// input; shape, dtype and layout are the input's.
class Flip final : public SameLayoutView {
 public:
  // A view reversing each listed dimension of `input` (taken over; released
  // when this fails). InvalidShapeOperation for a dimension beyond the input's
  // count or a dimension listed twice; the first offending entry decides.
  static Result<Flip> create(ArrayRef input, std::span<const uint64_t> dims);

  using Flags = InlineVec<bool, NDIM_MAX>;

  // Reads the mirrored region of the input once and copies it reversed into
  // `out` (or a pooled buffer laid out along the input's dimension list).
  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override;
  std::optional<Region> input_region(size_t input, std::span<const uint64_t> input_shape,
                                     std::span<const Range> region) const override;
  // One flag per input dimension: set when the dimension is reversed.
  const Flags& flags() const { return flags_; }

 private:
  Flip(ArrayRef input, Flags flags) : SameLayoutView("Flip", std::move(input)), flags_(flags) {}

  Flags flags_;
};

extern template ArrayRef new_array(Flip);

}  // namespace voq
