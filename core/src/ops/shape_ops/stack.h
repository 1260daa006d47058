// `Stack`: arrays of one shape and dtype joined along a new dimension, as a
// lazy view.
#pragma once

#include <cstdint>
#include <span>

#include "array.h"
#include "dimension.h"
#include "error.h"
#include "ops/common/arr_sequence.h"
#include "ops/shape_ops/view.h"
#include "storage/buf.h"
#include "storage/layout_hint.h"

namespace voq {

// Input k is the output's slab at index k of dimension `dim`. A read hands
// every input the region reaches a window of the output buffer, so the
// inputs write their slabs in place; nothing is copied by the view.
class Stack final : public JoinedView {
 public:
  // Stacks `inputs` (taken over; released on failure) along a new dimension at
  // output position `dim` (0 to the inputs' dimension count). Errors, the first
  // failing check deciding: no inputs; an input whose shape or dtype differs
  // from the first's; `dim` beyond the inputs' dimension count; 8-dimensional
  // inputs; an output whose byte size overflows 64 bits.
  static Result<Stack> create(ArrSequence inputs, size_t dim);

  Stack(Stack&&) = default;
  Stack& operator=(Stack&&) = default;

  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override;
  std::optional<Region> input_region(size_t input, std::span<const uint64_t> input_shape,
                                     std::span<const Range> region) const override;

 private:
  Stack(ArrSequence inputs, Dims dims, LayoutHint hint, size_t dim)
      : JoinedView("Stack", std::move(inputs), dims, std::move(hint), dim) {}
};

extern template ArrayRef new_array(Stack);

}  // namespace voq
