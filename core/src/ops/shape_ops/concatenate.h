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
//
// An input that is itself a concatenation along the same dimension (an array
// grown one join at a time) is not read through a call of its own: the read
// walks the joins below it in one loop, so a chain of any length reads with
// the stack depth, and at the cost, of a flat join of the same parts. Each
// join links to the nested join with the most levels under it (its spine)
// and to one further down that spine, chosen so that finding the lowest join
// that holds a region takes a number of steps logarithmic in the levels
// (skew-binary jumps). The links are fixed at construction, a few words per
// join, and hold nothing beyond what the inputs already hold.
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
  std::optional<Region> input_region(size_t input, std::span<const uint64_t> input_shape,
                                     std::span<const Range> region) const override;

  // Joins along `dim` stacked under this one down its spine, this one
  // included: 1 for a join of no nested join along the same dimension.
  uint32_t levels() const { return levels_; }

 private:
  Concatenate(ArrSequence inputs, const std::vector<uint64_t>& offsets, Dims dims,
              LayoutHint hint, size_t dim);

  // Where a join of the chain lies within the join a read started from.
  struct Placed {
    const Concatenate* join;
    uint64_t origin;  // its index 0 along `dim`, in the outer join's indices
  };

  // The first input whose part ends after index `begin` of `dim`.
  size_t first_input_after(uint64_t begin) const;
  // The start of input `i` along `dim`.
  uint64_t input_start(size_t i) const { return i == 0 ? 0 : parts_[i - 1].end; }
  // The lowest join down the spine from `at` that holds all of [lo, hi)
  // (indices of the outer join along `dim`, which `at` holds). Counts each
  // join it steps onto in ctx.
  static Placed lowest_join_holding(Placed at, uint64_t lo, uint64_t hi, ReadContext& ctx);

  // A join down the spine and the part of this join it covers along `dim`,
  // kept here so that a descent reads no join it does not step onto.
  struct Link {
    const Concatenate* join = nullptr;
    uint64_t begin = 0;
    uint64_t end = 0;
  };

  // Per input, in one list so that a read of a short join reads one line.
  struct Part {
    uint64_t end;               // the cumulative end offset along `dim`
    const Concatenate* nested;  // the input as a concatenation along `dim`, or null
  };
  std::vector<Part> parts_;
  uint32_t levels_ = 1;
  Link spine_;  // the nested join with the most levels (when levels_ > 1)
  Link jump_;   // the spine or a join further down it (when levels_ > 1)
};

extern template ArrayRef new_array(Concatenate);

}  // namespace voq
