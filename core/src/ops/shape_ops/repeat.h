// The lazy view that repeats every element of its input a fixed number of
// times along one dimension: (a, b, c) twice is (a, a, b, b, c, c).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "array.h"
#include "dimension.h"
#include "error.h"
#include "ops/shape_ops/view.h"
#include "storage/buf.h"
#include "storage/layout_hint.h"
#include "util/nd_iter_unordered.h"

namespace voq {

// The output has the input's dtype and dimension count; only extent `dim`
// grows from n to n * repeats. Reads split the repeated dimension in two, so
// the input has at most NDIM_MAX - 1 dimensions.
class Repeat final : public UnaryView {
 public:
  // Reads the covering input region once and replicates it into `out` (or a
  // pooled buffer laid out along the view's dimension list) with at most
  // three strided copies.
  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override;

  uint64_t repeats() const { return repeats_; }
  uint8_t dim() const { return dim_; }

 private:
  friend Result<Repeat> repeat_storage_new(ArrayRef input, uint64_t repeats, uint64_t dim);
  Repeat(ArrayRef input, uint64_t repeats, Dims shape, LayoutHint hint, uint8_t dim)
      : UnaryView("Repeat", std::move(input), shape, std::move(hint)),
        repeats_(repeats),
        dim_(dim) {}

  uint64_t repeats_;
  uint8_t dim_;
};

// A view repeating each element of `input` (taken over; released when this
// fails) `repeats` times along `dim`. InvalidShapeOperation for an input of
// NDIM_MAX dimensions, a `dim` beyond them, an extent times `repeats` beyond
// 64 bits ("repeat overflow: ...") and an output byte size beyond 64 bits.
Result<Repeat> repeat_storage_new(ArrayRef input, uint64_t repeats, uint64_t dim);

ArrayRef new_array_repeat(Repeat storage);

Error repeat_overflow_error(uint64_t dim, uint64_t extent, uint64_t repeats);

// The checks and output shape shared by the views that multiply one extent
// (`op` names the view in the messages: "repeat", "tile"), in this order:
// fewer than NDIM_MAX dimensions, `dim` in range, extent * repeats within 64
// bits (`overflow` builds that error), the output's byte size within 64 bits.
Result<Dims> multiplied_extent_shape(const ArrayMeta& input, uint64_t repeats, uint64_t dim,
                                     std::string_view op,
                                     Error (*overflow)(uint64_t, uint64_t, uint64_t));

// One strided copy of a box from `src` to `dst`, starting at element
// `src_index` along dimension `dim` of `src` and `dst_index` along `dim` of
// `dst` (index 0 along every other dimension). `src_strides` and
// `dst_strides` are the box's, which may have one dimension more than the
// buffers. A start outside either buffer is an internal failure; the box
// itself must lie inside them, as the callers' region arithmetic guarantees.
void copy_box(const StridedBuf& src, uint64_t src_index, StridedBuf& dst, uint64_t dst_index,
              size_t dim, std::span<const uint64_t> extents, std::span<const int64_t> src_strides,
              std::span<const int64_t> dst_strides, ItemLayout item);

}  // namespace voq
