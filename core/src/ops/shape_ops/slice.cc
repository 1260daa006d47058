/*
 * Resolves start, stop and step records into half-open ranges, and serves reads of the sliced
 * array through them. Creation does the resolving once, derives the view's extents and layout
 * hint, and notes whether all steps are 1. With unit steps a read is just a translated region
 * passed to the input. With larger ones it reads the whole span between the first and last
 * selected index and walks it with enlarged strides, copying only when the caller supplied a
 * destination.
 */
#include "ops/shape_ops/slice.h"

#include <algorithm>
#include <utility>

#include "read_context.h"
#include "storage/scalar.h"
#include "util/nd_copy.h"

namespace voq {

namespace {

// `value`, plus `extent` when negative, if that lies in 0..extent.
std::optional<uint64_t> resolve_endpoint(int64_t value, uint64_t extent) {
  // An index equal to the extent is accepted because it can serve as an exclusive end. On extent
  // 5, the value 5 stays 5, -1 becomes 4, -5 becomes 0, and both 6 and -6 are refused.
  if (value >= 0) {
    const auto index = static_cast<uint64_t>(value);
    return index <= extent ? std::optional(index) : std::nullopt;
  }
  const uint64_t back = 0 - static_cast<uint64_t>(value);  // |value|, also for INT64_MIN
  return back <= extent ? std::optional(extent - back) : std::nullopt;
}

}  // namespace

// A missing start means 0 and a missing stop means the extent. The checks run in the order start,
// stop, their order, step, and the first to fail decides the error.
Result<SliceRange> resolve_slice_range(const SliceRecord& record, uint64_t extent) {
  uint64_t begin = 0;
  if (record.start) {
    const std::optional<uint64_t> index = resolve_endpoint(*record.start, extent);
    if (!index) {
      return fail(ErrorKind::InvalidIndex, "slice {} {} is out of bounds for dim with size {}",
                  "start", *record.start, extent);
    }
    begin = *index;
  }
  uint64_t end = extent;
  if (record.stop) {
    const std::optional<uint64_t> index = resolve_endpoint(*record.stop, extent);
    if (!index) {
      return fail(ErrorKind::InvalidIndex, "slice {} {} is out of bounds for dim with size {}",
                  "end", *record.stop, extent);
    }
    end = *index;
  }
  // Both endpoints are compared after resolving, so a negative one is judged by its place in the
  // dimension. Equal endpoints pass and select nothing.
  if (end < begin) {
    return fail(ErrorKind::InvalidIndex, "slice start {} must be <= end {}", begin, end);
  }
  if (record.step < 1) {
    return fail(ErrorKind::InvalidIndex, "slice step {} is not supported (must be >= 1)",
                record.step);
  }
  return SliceRange{begin, end, static_cast<uint64_t>(record.step)};
}

Result<SliceRanges> resolve_slice_index(std::span<const SliceRecord> records,
                                        std::span<const uint64_t> extents) {
  // A differing count is a broken precondition here, not a user error: creation has already
  // refused it with an error before calling this.
  VOQ_ASSERT(records.size() == extents.size() && records.size() <= NDIM_MAX,
             "assertion failed: one slice record per dimension");
  SliceRanges ranges;
  for (size_t d = 0; d < records.size(); ++d) {
    VOQ_TRY(SliceRange range, resolve_slice_range(records[d], extents[d]));
    ranges.push_back(range);
  }
  return ranges;
}

Result<Slice> Slice::create(ArrayRef input, std::span<const SliceRecord> records) {
  const ArrayMeta& meta = input.meta();
  const size_t ndim = meta.shape.size();
  if (records.size() != ndim) {
    return fail(ErrorKind::InvalidIndex, "slice has {} items but array has {} dims", records.size(),
                ndim);
  }
  VOQ_TRY(SliceRanges ranges, resolve_slice_index(records, meta.shape.span()));

  Dims extents = Dims::with_len(ndim);
  bool unit_steps = true;
  for (size_t d = 0; d < ndim; ++d) {
    const SliceRange& range = ranges[d];
    const uint64_t len = range.end - range.begin;
    // This rounds up without forming len + step - 1, which could overflow. Range 1..8 with step 3
    // has len 7, so 2 plus 1 for the remainder: indices 1, 4 and 7.
    extents[d] = len / range.step + (len % range.step != 0 ? 1 : 0);
    unit_steps = unit_steps && range.step == 1;
  }

  // A dimension sliced shorter than its block keeps a block no longer than
  // itself (at least 1); everything else is the input's layout.
  const LayoutHint& in_hint = meta.params.hint;
  VOQ_ASSERT(in_hint.block_shape.size() >= ndim,
             "assertion failed: the input hint has an entry per dimension");
  BlockShape block_shape = in_hint.block_shape;
  for (size_t d = 0; d < ndim; ++d) {
    if (extents[d] != meta.shape[d] && extents[d] < block_shape[d]) {
      // The cast cannot lose bits, since the extent was just found to be below a 32-bit block
      // length.
      block_shape[d] = static_cast<uint32_t>(std::max<uint64_t>(extents[d], 1));
    }
  }
  LayoutHint hint =
      make_layout_hint(block_shape.span(), in_hint.fixed_dims, in_hint.dim_weights.span(),
                       in_hint.dim_order.span(), in_hint.total_weight);
  return Slice(std::move(input), ranges, extents, std::move(hint), unit_steps);
}

Result<StridedBuf> Slice::read(std::span<const Range> region, ReadContext& ctx,
                               StridedBuf* out) const {
  const size_t ndim = dims_.size();
  VOQ_TRY_STATUS(check_region(region, dims_.span()));
  VOQ_TRY_STATUS(check_out_buffer(out, ndim));

  Region in_region = Region::with_len(ndim);
  if (unit_steps_) {
    for (size_t d = 0; d < ndim; ++d) {
      // A slice starting at 3 turns region 1..4 into input range 4..7. The caller's destination
      // goes along unchanged, so the input writes into it directly.
      in_region[d] = Range{ranges_[d].begin + region[d].begin, ranges_[d].begin + region[d].end};
    }
    return input_.read(in_region.span(), ctx, out);
  }

  // Larger steps: read the span of input indices the region covers, then
  // step through it with strides scaled by the steps.
  const Dims extents = region_extents(region);
  const Dtype& item = dtype();
  // This comes before the input read, so a refused destination costs no reading.
  if (out != nullptr)
    VOQ_TRY_STATUS(check_out_covers_region(*out, extents.span(), item.itemsize()));
  // Empty regions have to leave before the loop below, where end - 1 would wrap around for an end
  // of 0.
  if (dims_any_zero(extents.span())) return output_view(out, ctx, extents.span());
  for (size_t d = 0; d < ndim; ++d) {
    const SliceRange& range = ranges_[d];
    // The span stops one past the last selected index, not at end * step. For range 1..8 with step
    // 3, region 0..3 reads 1..8, while end * step would reach 10, beyond the slice.
    in_region[d] = Range{range.begin + region[d].begin * range.step,
                         range.begin + (region[d].end - 1) * range.step + 1};
  }
  // No destination is passed because the span also holds the elements between the selected ones,
  // which the caller's buffer has no room for.
  VOQ_TRY(StridedBuf covered, input_.read(in_region.span(), ctx, nullptr));
  StridedBuf::StrideList strides = covered.strides();
  VOQ_ASSERT(strides.size() == ndim, "assertion failed: the input read has ndim strides");
  for (size_t d = 0; d < ndim; ++d) {
    // A dimension of extent 1 never steps; its stride stays as read.
    if (extents[d] < 2) continue;
    // An 8-byte stride with step 3 becomes 24. Since extents below 2 were skipped, a huge step
    // that selects a single index cannot trip the overflow check.
    const bool fits =
        !__builtin_mul_overflow(strides[d], static_cast<int64_t>(ranges_[d].step), &strides[d]);
    VOQ_ASSERT(fits, "assertion failed: stepped stride fits i64");
  }
  if (out == nullptr) {
    // Only the strides change; the returned buffer still holds the skipped elements of the span.
    covered.set_strides(strides.span());
    return covered;
  }
  strided_buf_copy_from(*out, covered.data(), strides.span(), extents.span(), item);
  // The result borrows the caller's memory and does not own it.
  return StridedBuf::writable_borrow(out->data_mut(), out->strides().span());
}

template ArrayRef new_array(Slice);

std::optional<Region> Slice::input_region(size_t, std::span<const uint64_t>,
                                          std::span<const Range> region) const {
  Region in = Region::with_len(region.size());
  for (size_t d = 0; d < region.size(); ++d) {
    const SliceRange& range = ranges_[d];
    // With step 1 this reduces to the unit-step translation in the read: start 3 and region 1..4
    // give 3 + 3 + 1 = 7 as the end.
    in[d] = Range{range.begin + region[d].begin * range.step,
                  range.begin + (region[d].end - 1) * range.step + 1};
  }
  return in;
}

}  // namespace voq
