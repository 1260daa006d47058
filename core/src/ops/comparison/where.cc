/*
 * Selects between two arrays element by element under a bool condition, lazily. where_new
 * validates dtypes and shapes and merges the three layout hints; the stored hint later supplies
 * the dimension order for a read's output. Where::read checks the request, evaluates the three
 * inputs over the region, plans one iteration over four buffers and runs a single selection kernel
 * along it. The buffers are ordered output, x, y, condition, and the plan, the strides and the
 * kernel arguments depend on that order.
 */
#include "ops/comparison/where.h"

#include <array>
#include <vector>

#include "ops/comparison/where_kernels.h"
#include "read_context.h"
#include "util/nd_iter_unordered.h"

namespace voq {
namespace {

// The hint of an operation evaluated over several inputs together.
LayoutHint merged_hint(std::span<const ArrayRef* const> inputs) {
  // Both lists are filled in the same input order, so entry i of each describes the same array.
  std::vector<OperandWeights> weights;
  std::vector<OperandBlockLayout> blocks;
  for (const ArrayRef* input : inputs) {
    weights.push_back(OperandWeights::of(input->meta().params.hint));
    blocks.push_back(OperandBlockLayout::of(input->meta().params.hint));
  }
  const MergedWeights merged = merge_operand_weights(weights);
  const MergedBlockLayout layout = merge_operand_params(blocks);
  return make_layout_hint(layout.block_shape.span(), layout.fixed_dims, merged.dim_weights.span(),
                          merged.dim_order.span(), merged.total_weight);
}

}  // namespace

Result<Where> where_new(IntoType<ScalarKind::Bool> condition, ArrayRef x, ArrayRef y) {
  const ArrayMeta& x_meta = x.meta();
  const ArrayMeta& y_meta = y.meta();
  if (!(x_meta.dtype == y_meta.dtype)) {
    return fail(ErrorKind::UnsupportedDtype,
                "x and y arrays must have the same dtype, got {} and {}", x_meta.dtype,
                y_meta.dtype);
  }
  const Dims& c_shape = condition.array().meta().shape;
  if (!(c_shape == x_meta.shape) || !(c_shape == y_meta.shape)) {
    return fail(ErrorKind::InvalidArgument,
                "condition, x, and y arrays must have the same shape, got {}, {}, and {}", c_shape,
                x_meta.shape, y_meta.shape);
  }
  // The pointers refer to the parameters themselves, so the hint has to be merged before the
  // return statement moves the handles away.
  const std::array<const ArrayRef*, 3> inputs = {&condition.array(), &x, &y};
  LayoutHint hint = merged_hint(inputs);
  return Where(std::move(condition), std::move(x), std::move(y), std::move(hint));
}

Result<ArrayRef> new_where_array(IntoType<ScalarKind::Bool> condition, ArrayRef x, ArrayRef y) {
  VOQ_TRY(Where where, where_new(std::move(condition), std::move(x), std::move(y)));
  return new_array(std::move(where));
}

Result<StridedBuf> Where::read(std::span<const Range> region, ReadContext& ctx,
                               StridedBuf* out) const {
  VOQ_TRY_STATUS(check_region(region, shape()));
  VOQ_TRY_STATUS(check_out_buffer(out, shape().size()));
  const Dtype& dtype = x_.meta().dtype;
  const Dims extents = region_extents(region);
  // The selection writes wherever the caller's strides lead: a buffer too
  // short for the region is refused before anything is read.
  if (out != nullptr) {
    VOQ_TRY_STATUS(check_out_covers_region(*out, extents.span(), dtype.itemsize()));
  }

  VOQ_TRY(const StridedBuf condition, condition_.read(region, ctx, nullptr));
  VOQ_TRY(const StridedBuf y, y_.read(region, ctx, nullptr));
  // x is read where it lies (a leaf's memory, one repeated element of a
  // scalar or a broadcast, a pooled buffer of a computed x) rather than into
  // the output, so the selection is the one pass that writes the output.
  VOQ_TRY(const StridedBuf x, x_.read(region, ctx, nullptr));
  // Obtained after all three reads have succeeded, so an input that fails leaves the caller's
  // buffer unwritten.
  StridedBuf output = output_view_for_region(out, ctx.pool(), extents.span(), dtype.itemsize(),
                                             dtype.alignment(), hint_.dim_order.span());

  const ItemLayout element = item_layout(dtype);
  // The condition gets its own layout of one byte aligned to one, because its elements stay bytes
  // whatever the dtype of x and y. For f64 data, a packed run steps by 8 bytes on the first three
  // sides and by 1 on the condition.
  const NdIterPlan<4> plan = nd_iter_unordered_plan_four(
      extents.span(),
      {output.strides().span(), x.strides().span(), y.strides().span(),
       condition.strides().span()},
      {element, element, element, ItemLayout{1, 1}}, {true, true, true, true});
  const WhereStrides run_strides = {plan.inner_stride(0), plan.inner_stride(1),
                                    plan.inner_stride(2), plan.inner_stride(3)};
  // The kernel is chosen once from the plan's inner strides and reused for every run. A dense
  // member ignores the strides passed to it, so the choice relies on the runs sharing those inner
  // strides.
  const WhereSelectFn select = where_select_for(element.itemsize, element.alignment, run_strides);

  std::byte* const out_base = output.data_mut().data();
  const std::byte* const x_base = x.data().data();
  const std::byte* const y_base = y.data().data();
  const std::byte* const c_base = condition.data().data();
  const uint64_t element_size = element.itemsize;
  // Two-dimensional plans take a plain row loop; other ranks go through the general run walker.
  // Both add byte offsets to the same four base pointers and call the same kernel.
  if (plan.ndim() == 2) {
    where_run_2d(plan.shape.span(), 2,
                 {plan.strides[0].span(), plan.strides[1].span(), plan.strides[2].span(),
                  plan.strides[3].span()},
                 select, out_base, x_base, y_base, c_base, element_size);
  } else {
    for_each_run(plan,
                 [&](const RunOffsets<4>& offsets, uint64_t count, const RunOffsets<4>& strides) {
                   select(out_base + offsets[0], x_base + offsets[1], y_base + offsets[2],
                          c_base + offsets[3], count,
                          {strides[0], strides[1], strides[2], strides[3]}, element_size);
                 });
  }
  return output;
}

}  // namespace voq
