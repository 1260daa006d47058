// `Concatenate`: arrays of one dtype that agree on every extent but one,
// joined along that existing dimension, as a lazy view.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "array.h"
#include "dimension.h"
#include "error.h"
#include "ops/common/arr_sequence.h"
#include "ops/shape_ops/view.h"
#include "storage/buf.h"
#include "storage/layout_hint.h"

namespace voq {

// Input i covers [offsets[i - 1], offsets[i]) of dimension `dim` (offsets[-1]
// being 0). A read hands every input the region reaches a window of the
// output buffer, so the inputs write their parts in place.
class Concatenate final : public JoinedView {
 public:
  // Joins `inputs` (taken over; released on failure) along their dimension
  // `dim`. Errors, the first failing check deciding: no inputs; `dim` not below
  // the dimension count; an input whose extents (other than along `dim`) or
  // dtype differ from those before it; extents along `dim` whose sum, or an
  // output whose byte size, overflows 64 bits.
  static Result<Concatenate> create(ArrSequence inputs, size_t dim);

  Concatenate(Concatenate&&) = default;
  Concatenate& operator=(Concatenate&&) = default;

  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override;

  std::span<const uint64_t> offsets() const { return offsets_; }

 private:
  Concatenate(ArrSequence inputs, std::vector<uint64_t> offsets, Dims dims, LayoutHint hint,
              size_t dim)
      : JoinedView("Concatenate", std::move(inputs), dims, std::move(hint), dim),
        offsets_(std::move(offsets)) {}

  // The first input whose part ends after index `begin` of `dim`.
  size_t first_input_after(uint64_t begin) const;

  std::vector<uint64_t> offsets_;  // cumulative end offsets, one per input
};

extern template ArrayRef new_array(Concatenate);

}  // namespace voq
