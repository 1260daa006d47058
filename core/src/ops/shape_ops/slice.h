// `Slice`: one range of indices per dimension of an array, as a lazy view.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "array.h"
#include "dimension.h"
#include "error.h"
#include "ops/shape_ops/view.h"
#include "storage/buf.h"
#include "storage/layout_hint.h"

namespace voq {

// One dimension's request: a start and a stop (none: 0 and the extent; a
// negative value counts from the end) and a step of at least 1.
struct SliceRecord {
  std::optional<int64_t> start;
  std::optional<int64_t> stop;
  int64_t step = 1;
};

// One dimension's range in input indices: begin <= end <= extent, step >= 1.
struct SliceRange {
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t step = 1;
  friend bool operator==(const SliceRange&, const SliceRange&) = default;
};
using SliceRanges = InlineVec<SliceRange, NDIM_MAX>;

// A read shifts the region into the input's indices and forwards it, caller
// buffer included, to the input: with unit steps it costs exactly a read of
// the selected part of the input, and without a caller buffer an in-memory
// input hands back a view of its own data. Ranges with larger steps read the
// span they cover and pick every step-th element.
class Slice final : public UnaryView {
 public:
  // Views the ranges of `records` (one per dimension) of `input`, which is
  // taken over and released on failure. The hint is the input's with block
  // extents clamped to the sliced extents.
  static Result<Slice> create(ArrayRef input, std::span<const SliceRecord> records);

  Slice(Slice&&) = default;
  Slice& operator=(Slice&&) = default;

  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override;
  std::optional<Region> input_region(size_t input, std::span<const uint64_t> input_shape,
                                     std::span<const Range> region) const override;

  std::span<const SliceRange> ranges() const { return ranges_.span(); }
  bool unit_steps() const { return unit_steps_; }

 private:
  // `extents`: ceil((end - begin) / step) per range.
  Slice(ArrayRef input, SliceRanges ranges, Dims extents, LayoutHint hint, bool unit_steps)
      : UnaryView("Slice", std::move(input), extents, std::move(hint)),
        ranges_(ranges),
        unit_steps_(unit_steps) {}

  SliceRanges ranges_;
  bool unit_steps_;
};

// The range of `record` in a dimension of `extent`, or InvalidIndex for a
// start or stop outside -extent..extent, a stop before the start, or a step
// below 1.
Result<SliceRange> resolve_slice_range(const SliceRecord& record, uint64_t extent);
// One range per record, record i against extents[i]; the first error.
Result<SliceRanges> resolve_slice_index(std::span<const SliceRecord> records,
                                        std::span<const uint64_t> extents);

extern template ArrayRef new_array(Slice);

}  // namespace voq
