// What the views that multiply the extent of one dimension (`Repeat`, `Tile`)
// share: their state, the checks that build their shape, and the strided copy
// their reads replicate the input with.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "array.h"
#include "dimension.h"
#include "error.h"
#include "ops/shape_ops/view.h"
#include "storage/buf.h"
#include "storage/layout_hint.h"
#include "util/nd_iter_unordered.h"

namespace voq {

// Extent `dim` of the output is the input's times `repeats`; the others are
// the input's.
class MultipliedView : public UnaryView {
 public:
  uint64_t repeats() const { return repeats_; }
  uint8_t dim() const { return dim_; }

 protected:
  MultipliedView(std::string_view name, ArrayRef input, uint64_t repeats, Dims shape,
                 LayoutHint hint, uint8_t dim)
      : UnaryView(name, std::move(input), shape, std::move(hint)), repeats_(repeats), dim_(dim) {}

  uint64_t repeats_;
  uint8_t dim_;
};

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

// `copy_box` of a box that has the buffers' strides except along `dim`,
// which is split in two: an outer run of `outer` indices `outer_step` output
// elements apart, then an inner run of `inner` indices one output element
// apart. One run walks the source along `dim`; the other re-reads it through
// a stride of 0: the inner one with `copies_inner` (each element repeated),
// else the outer one (the whole run tiled). `extents` gives the box's other
// extents.
void copy_split_box(const StridedBuf& src, uint64_t src_index, StridedBuf& dst, uint64_t dst_index,
                    size_t dim, std::span<const uint64_t> extents, uint64_t outer, uint64_t inner,
                    uint64_t outer_step, bool copies_inner, ItemLayout item);

}  // namespace voq
