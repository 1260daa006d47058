// The view that reorders the dimensions of an array (a generalised
// transpose): output dimension j shows input dimension perm[j]. Reads reorder
// the region one way and the buffer strides the other; no element is moved.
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

class PermuteDims final : public UnaryView {
 public:
  // The view of `input` whose dimension j is input dimension dims[j]. Errors
  // (InvalidShapeOperation; the input is released): a list whose length is not
  // the input's ndim, then, in list order, an entry beyond it or an entry seen
  // before. The hint's block shape, fixed flags and weights follow the
  // permutation; its dimension list keeps its order with each dimension
  // renumbered to where it now stands.
  static Result<PermuteDims> create(ArrayRef input, std::span<const uint64_t> dims);

  PermuteDims(PermuteDims&&) = default;
  PermuteDims& operator=(PermuteDims&&) = default;

  // Checks the region's dimension count and `out`; the ranges are checked by
  // the input in its own dimension order. With `out` the input writes
  // straight into out's bytes through permuted strides; without, the
  // input's answer is returned with its strides in output order.
  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override;
  std::optional<Region> input_region(size_t input, std::span<const uint64_t> input_shape,
                                     std::span<const Range> region) const override;

  std::span<const uint8_t> perm() const { return perm_.span(); }
  // inverse[perm[j]] == j.
  std::span<const uint8_t> inverse() const { return inverse_.span(); }

 private:
  PermuteDims(ArrayRef input, Dims dims, LayoutHint hint, DimList perm, DimList inverse)
      : UnaryView("PermuteDims", std::move(input), dims, std::move(hint)),
        perm_(perm),
        inverse_(inverse) {}

  DimList perm_;
  DimList inverse_;
};

extern template ArrayRef new_array(PermuteDims);

}  // namespace voq
