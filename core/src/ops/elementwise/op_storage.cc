#include "ops/elementwise/op_storage.h"

#include "ops/elementwise/pipeline.h"
#include "panic.h"

namespace voq {
namespace {

// The read sequence shared by every elementwise op storage, for N inputs.
template <size_t N>
Result<StridedBuf> elementwise_read(std::array<const ArrayRef*, N> inputs,
                                    std::array<const Dtype*, N> in_dtypes, const ElementwiseOp& op,
                                    KernelParams params, std::span<const Range> region,
                                    ReadContext& ctx, StridedBuf* out) {
  VOQ_ASSERT(op.out_dtype != nullptr && op.kernels != nullptr,
             "assertion failed: elementwise op has its constants");
  const Dims extents = region_extents(region);
  VOQ_TRY_STATUS(check_out_buffer(out, inputs[0]->meta().shape.size()));
  // The kernels write wherever the caller's strides lead: a buffer too short
  // for the region is refused before anything is read.
  if (out != nullptr) {
    VOQ_TRY_STATUS(check_out_covers_region(*out, extents.span(), op.out_dtype->itemsize()));
  }

  // Views are filled in place, in operand order (each buffer is moved once
  // per piece, not through a chain of temporaries); a failing operand read
  // leaves the earlier views to their destructors, which give pooled
  // buffers back.
  std::array<OperandView, N> views;
  for (size_t k = 0; k < N; ++k) {
    VOQ_TRY_STATUS(read_operand_into(views[k], *inputs[k], *in_dtypes[k], region, ctx));
  }

  KernelContext kc;
  kc.params = params.params;
  kc.params2 = params.params2;
  StridedBuf result = [&] {
    if constexpr (N == 1) {
      return apply_unary_op(views[0], kc, *op.kernels, *op.out_dtype, extents.span(), ctx, out);
    } else {
      return apply_binary_op(views, kc, *op.kernels, *op.out_dtype, extents.span(), ctx, out);
    }
  }();
  // Operand buffers go back in operand order, so the last one returned (the
  // first the pool offers next) is the last operand's.
  for (OperandView& view : views) view.release();
  return result;
}

}  // namespace

Status read_operand_into(OperandView& view, const ArrayRef& operand, const Dtype& expected,
                         std::span<const Range> region, ReadContext& ctx) {
  const Dtype& actual = operand.meta().dtype;
  if (!(actual == expected)) return std::unexpected(dtype_mismatch_error(actual, expected));
  VOQ_TRY(StridedBuf buf, operand.read(region, ctx, nullptr));
  view.assign(std::move(buf), actual);
  return {};
}

Result<OperandView> read_operand_as(const ArrayRef& operand, const Dtype& expected,
                                    std::span<const Range> region, ReadContext& ctx) {
  OperandView view;
  VOQ_TRY_STATUS(read_operand_into(view, operand, expected, region, ctx));
  return view;
}

Result<StridedBuf> unary_op_read(const ArrayRef& input, const Dtype& in_dtype,
                                 const ElementwiseOp& op, KernelParams params,
                                 std::span<const Range> region, ReadContext& ctx, StridedBuf* out) {
  return elementwise_read<1>({&input}, {&in_dtype}, op, params, region, ctx, out);
}

Result<StridedBuf> binary_op_read(std::array<const ArrayRef*, 2> inputs,
                                  std::array<const Dtype*, 2> in_dtypes, const ElementwiseOp& op,
                                  KernelParams params, std::span<const Range> region,
                                  ReadContext& ctx, StridedBuf* out) {
  return elementwise_read<2>(inputs, in_dtypes, op, params, region, ctx, out);
}

LayoutHint params_from_input(const ArrayRef& input) {
  LayoutHint hint = input.meta().params.hint;
  merge_layout_weight(hint, 1.0f);
  return hint;
}

#define VOQ_UNARY_OP_STORAGE_DEFINE(KIND, NAME, TYPE, CLS, WIDTH) \
  template class UnaryOpStorage<ScalarKind::KIND>;
VOQ_SCALAR_TYPES(VOQ_UNARY_OP_STORAGE_DEFINE)
#undef VOQ_UNARY_OP_STORAGE_DEFINE

Result<ArrayRef> new_unary_op_array(ArrayRef input, ScalarKind in, const ElementwiseOp& op) {
  return visit_scalar_kind(in, [&]<class T>(std::type_identity<T>) -> Result<ArrayRef> {
    constexpr ScalarKind K = scalar_kind_of<T>;
    VOQ_TRY(IntoType<K> typed, typed_downcast<K>(std::move(input)));
    LayoutHint hint = params_from_input(typed.array());
    return new_array(UnaryOpStorage<K>(std::move(typed), std::move(hint), op));
  });
}

}  // namespace voq
