// The lazy view that repeats its whole input a fixed number of times along
// one dimension: (a, b, c) twice is (a, b, c, a, b, c).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "array.h"
#include "dimension.h"
#include "error.h"
#include "ops/shape_ops/multiplied_extent.h"
#include "storage/buf.h"
#include "storage/layout_hint.h"

namespace voq {

// Element i along `dim` is input element i mod n, n the input's extent; the
// output has the input's dtype and dimension count, extent `dim` grows to
// n * repeats. A read of more than one copy works with one dimension more,
// so the input has at most NDIM_MAX - 1 dimensions.
class Tile final : public MultipliedView {
 public:
  // A view tiling `input` (taken over; released when this fails) `repeats`
  // times along `dim`. InvalidShapeOperation for an input of NDIM_MAX
  // dimensions, a `dim` beyond them, an extent times `repeats` beyond 64 bits
  // ("tile overflow: ...") and an output byte size beyond 64 bits.
  static Result<Tile> create(ArrayRef input, uint64_t repeats, uint64_t dim);

  // A range within one copy of the input is the input's own read; a range
  // across one boundary is two input reads into the output; a longer one
  // reads the input's whole extent once, into the whole copy it holds when
  // it holds one, and replicates it.
  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override;
  std::optional<Region> input_region(size_t input, std::span<const uint64_t> input_shape,
                                     std::span<const Range> region) const override;
  // A range across one boundary (no longer than a copy) asks for the end
  // of the input and its start.
  InputBoxes input_boxes(size_t input, std::span<const uint64_t> input_shape,
                         std::span<const Range> region) const override;
  bool names_parts_apart() const override { return true; }

  // For a region longer than one copy along the tiled dimension that holds a
  // whole copy of the input, and no extent of 0: where the first whole copy
  // starts, in elements from the region's start along that dimension.
  // Otherwise none.
  std::optional<uint64_t> whole_copy_in(std::span<const Range> region) const;
  // Fills `view` (the output over `region`) everywhere outside the whole
  // copy at `copy` (from `whole_copy_in`) from that copy, once it is read.
  void fill_from_copy(std::span<const Range> region, uint64_t copy, StridedBuf& view) const;

 private:
  Tile(ArrayRef input, uint64_t repeats, Dims shape, LayoutHint hint, uint8_t dim)
      : MultipliedView("Tile", std::move(input), repeats, shape, std::move(hint), dim) {}
};

Error tile_overflow_error(uint64_t dim, uint64_t extent, uint64_t repeats);

extern template ArrayRef new_array(Tile);

}  // namespace voq
