/*
 * Stretches an array by bookkeeping: creation checks the target and marks the dimensions that
 * change from extent 1, and a read turns those marks into a one-slab input region and zero
 * strides. The marks in stretched_ are shared by read and input_region, whose narrowing must
 * agree. Elements are copied here only when the caller supplies a buffer.
 */
#include "ops/shape_ops/broadcast.h"

#include <utility>

#include "ops/shape_ops/dim_lists.h"
#include "read_context.h"
#include "util/nd_copy.h"

namespace voq {

constexpr uint16_t FULL_WEIGHT = 65535;

template <class Input>
Result<Broadcast> make_broadcast(Input input, std::span<const uint64_t> target) {
  const Storage& in = input;
  const std::span<const uint64_t> in_shape = in.shape();
  const size_t n = in_shape.size();
  if (target.size() != n) {
    return fail(ErrorKind::InvalidShapeOperation,
                "broadcast new_shape has {} dims but array has {} dims", target.size(), n);
  }
  // Only the overflow check matters here, and it runs before the extents are compared: u32 {2} to
  // {2^62} reports the overflow, not the impossible stretch.
  VOQ_TRY_STATUS(shape_byte_size(target, in.dtype().itemsize()));
  InlineVec<bool, NDIM_MAX> stretched = InlineVec<bool, NDIM_MAX>::with_len(n);
  for (size_t i = 0; i < n; ++i) {
    // An extent of 1 kept at 1 is not stretched, so it keeps its weight and its pin.
    if (target[i] == in_shape[i]) continue;
    if (in_shape[i] != 1) {
      return fail(ErrorKind::InvalidShapeOperation,
                  "cannot broadcast dim {} from length {} to length {}", i, in_shape[i], target[i]);
    }
    stretched[i] = true;
  }

  const LayoutHint& in_hint = in.params().hint;
  DimWeights weights = in_hint.dim_weights;
  Bitmap fixed = in_hint.fixed_dims;
  uint8_t fixed_bits = fixed.bits();
  for (size_t i = 0; i < n; ++i) {
    if (!stretched[i]) continue;
    VOQ_ASSERT(i < weights.size() && i < fixed.len(),
               "assertion failed: layout hint covers every dimension");
    weights[i] = FULL_WEIGHT;
    // Unpins the dimension: bits 0b111 with i = 0 become 0b110.
    fixed_bits &= static_cast<uint8_t>(~(1u << i));
  }
  LayoutHint hint =
      make_layout_hint(in_hint.block_shape.span(), Bitmap(fixed_bits, fixed.len()), weights.span(),
                       in_hint.dim_order.span(), in_hint.total_weight);
  return Broadcast(std::move(input), Dims::from(target), std::move(hint), stretched);
}

Result<Broadcast> Broadcast::create(ArrayRef input, std::span<const uint64_t> target) {
  return make_broadcast(std::move(input), target);
}

Result<Broadcast> Broadcast::create(InsertDim input, std::span<const uint64_t> target) {
  return make_broadcast(std::move(input), target);
}

const Storage& Broadcast::input_storage() const {
  return std::visit([](const auto& input) -> const Storage& { return input; }, input_);
}

Result<StridedBuf> Broadcast::read(std::span<const Range> region, ReadContext& ctx,
                                   StridedBuf* out) const {
  const size_t n = dims_.size();
  VOQ_TRY_STATUS(check_region(region, dims_.span()));
  VOQ_TRY_STATUS(check_out_buffer(out, n));
  const Dims extents = region_extents(region);
  const Dtype& dt = dtype();
  // Has to come before the narrowing below, which would turn an empty range along a stretched
  // dimension into 0..1 and read a slab.
  if (dims_any_zero(extents)) {
    return output_view_for_region(out, ctx.pool(), extents, dt.itemsize(), dt.alignment(),
                                  hint_.dim_order);
  }
  // The copy below writes every element of the region into out's bytes.
  if (out != nullptr) VOQ_TRY_STATUS(check_out_covers_region(*out, extents, dt.itemsize()));

  Region input_region = Region::from(region);
  for (size_t i = 0; i < n; ++i) {
    if (stretched_[i]) input_region[i] = Range{0, 1};
  }
  // The input is given no buffer even when out is set, since its answer has one slab where out
  // takes every repeat.
  VOQ_TRY(StridedBuf answer, input_storage().read(input_region, ctx, nullptr));
  VOQ_ASSERT(answer.ndim() == n, "assertion failed: read answered with the input's ndim");
  StridedBuf::StrideList strides = answer.strides();
  // With stride 0 each index lands on the same bytes: rows 1..3 of a packed u32 row stretched to 5
  // rows get strides {0, 4}.
  for (size_t i = 0; i < n; ++i) {
    if (stretched_[i]) strides[i] = 0;
  }
  answer.set_strides(strides);
  if (out == nullptr) return answer;

  StridedBuf dst = StridedBuf::writable_borrow(out->data_mut(), out->strides());
  strided_buf_copy_from(dst, answer.data(), answer.strides(), extents, dt);
  return dst;  // `answer` gives a pooled buffer back to the pool here
}

template ArrayRef new_array(Broadcast);

// Same narrowing as in read: 2..5 of a stretched dimension maps to 0..1 and other ranges pass
// through. There is one input, so its index is unused.
std::optional<Region> Broadcast::input_region(size_t, std::span<const uint64_t>,
                                              std::span<const Range> region) const {
  Region in = Region::from(region);
  for (size_t i = 0; i < region.size(); ++i) {
    if (stretched_[i]) in[i] = Range{0, 1};
  }
  return in;
}

}  // namespace voq
