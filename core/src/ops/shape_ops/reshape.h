// `Reshape`: an array seen with another shape of the same element count,
// elements keeping their row-major order, as a lazy view.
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

// Element k of the flattened view is element k of the flattened input. A
// read without a destination returns the input's own buffer when the input
// returns the box covering the region's run of row-major element numbers
// row-major, and that box is the run itself or a view of an in-memory
// input's elements. Otherwise, when the region has more than one index only
// along leading new dimensions that coincide with input dimensions, the
// input writes it straight into the output in one read. Any other region is
// read through the input box that covers its run, one input read per box,
// then copied: a box much larger than the region, or larger than a fixed
// budget, is split, so the memory a read adds stays bounded and the input is
// not read far beyond the region; a box that the pieces of a read share
// (bands of whole rows cut into column strips) is kept for the read and
// read once.
class Reshape final : public UnaryView {
 public:
  // Views `input` (taken over; released on failure) with the new `extents`.
  // More than NDIM_MAX extents is TooManyDimensions; an element count other
  // than the input's, or one whose running product overflows 64 bits, is
  // InvalidShapeOperation "cannot reshape array of shape {} into shape {}".
  // The hint follows the input's for the leading new dimensions that match an
  // input dimension by their row-major element stride.
  static Result<Reshape> create(ArrayRef input, std::span<const uint64_t> extents);

  // For tests: while on, a part that lies densely in a least box of the
  // input reads that box even where reading its lines one by one would
  // decode nothing again, so that small arrays take that road too.
  static void set_least_boxes_always(bool on);

  Reshape(Reshape&&) = default;
  Reshape& operator=(Reshape&&) = default;

  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override;
  std::optional<Region> input_region(size_t input, std::span<const uint64_t> input_shape,
                                     std::span<const Range> region) const override;
  // A run of the view that crosses rows of the input names the end of its
  // first row, the whole rows between and the start of its last row apart.
  InputBoxes input_boxes(size_t input, std::span<const uint64_t> input_shape,
                         std::span<const Range> region) const override;
  bool names_parts_apart() const override { return true; }

 private:
  Reshape(ArrayRef input, Dims dims, LayoutHint hint);

  uint64_t node_id_;  // the view's name in the read's node-output memo
  // The widest gap between a region's elements over which a box of the
  // input may be read whole (the input's graph never changes).
  uint64_t widest_gap_;
  // Whether reads and plans see the input through a window over the
  // carried trailing dims: only the carried dims' part a read asks for is
  // read of an input that decodes compressed leaves and computes nothing
  // (the loop's part where the loop holds the region, so that its pieces
  // still share boxes). An input in memory hands out views of any box for
  // nothing, and rows of a computed one are computed in the few large boxes
  // the gather takes (its parts cut to a window would be single rows, each
  // gathering slivers of every block below).
  bool windows_input_;
};

extern template ArrayRef new_array(Reshape);

}  // namespace voq
