// The elementwise op storages: the nodes whose elements are computed by the
// pipeline, and the one read sequence they share.
//
// An operation node is an instance of `UnaryOpStorage` or `BinaryOpStorage`
// with its constants (`ElementwiseOp`: describe name, output dtype, kernel
// set) chosen when the node is built. Its read checks the caller's buffer,
// reads each operand as its dtype, lays out the `KernelContext` and runs the
// apply routine of its arity; no read looks at a dtype to pick a kernel.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "array.h"
#include "dimension.h"
#include "dtype.h"
#include "error.h"
#include "ops/elementwise/kernel.h"
#include "ops/elementwise/operand_view.h"
#include "read_context.h"
#include "storage/buf.h"
#include "storage/layout_hint.h"

namespace voq {

// The constants of one operation node. `out_dtype` and `kernels` point at
// static tables that outlive every node.
struct ElementwiseOp {
  std::string_view name;
  const Dtype* out_dtype = nullptr;
  const KernelSet* kernels = nullptr;
};

// The parameter pointers the kernels find in their `KernelContext`.
struct KernelParams {
  const void* params = nullptr;
  const void* params2 = nullptr;
};

// The empty parameter value of an operation without parameters.
struct NoParams {};

// Reads `region` of `operand` as `expected` (a plain scalar dtype): the
// UnsupportedDtype error "expected dtype {} but got {}" before anything is
// read when the operand's dtype differs in item size, alignment, tag,
// sub-array shape or kind; otherwise the operand's own read without a caller
// buffer (its error unchanged), wrapped as a view typed with the operand's
// dtype.
Result<OperandView> read_operand_as(const ArrayRef& operand, const Dtype& expected,
                                    std::span<const Range> region, ReadContext& ctx);
// The same into `view` (left as it was on error), without building a
// temporary view: the form the per-piece reads use.
Status read_operand_into(OperandView& view, const ArrayRef& operand, const Dtype& expected,
                         std::span<const Range> region, ReadContext& ctx);
template <ScalarKind K>
Result<OperandView> read_operand_as(const IntoType<K>& operand, std::span<const Range> region,
                                    ReadContext& ctx) {
  return read_operand_as(operand.array(), canonical_dtype(K), region, ctx);
}

// The read of every one-input op storage: the caller's buffer is checked
// against the input's dimension count (and must cover the region), the input
// is read as `in_dtype`, and the unary apply fills the output. Every error
// arises before a kernel runs and passes up unchanged; every pooled buffer of
// the read goes back to the pool on every path, the result's excepted.
Result<StridedBuf> unary_op_read(const ArrayRef& input, const Dtype& in_dtype,
                                 const ElementwiseOp& op, KernelParams params,
                                 std::span<const Range> region, ReadContext& ctx, StridedBuf* out);
// The same with two inputs, read in order; input 0's dimension count is the
// one the caller's buffer must have. When input 1 fails, input 0's buffer is
// back in the pool before the error returns; after success input 0's buffer
// goes back first, then input 1's.
Result<StridedBuf> binary_op_read(std::array<const ArrayRef*, 2> inputs,
                                  std::array<const Dtype*, 2> in_dtypes, const ElementwiseOp& op,
                                  KernelParams params, std::span<const Range> region,
                                  ReadContext& ctx, StridedBuf* out);

// The hint of a one-input node: the input's, with one unit of weight added.
LayoutHint params_from_input(const ArrayRef& input);

// A one-input node over an input of kind In. `Params` is the node's parameter
// value; the kernels see its address as the first parameter pointer.
template <ScalarKind In, class Params = NoParams>
class UnaryOpStorage final : public Storage {
 public:
  UnaryOpStorage(IntoType<In> input, LayoutHint hint, ElementwiseOp op, Params params = {})
      : input_(std::move(input)), hint_(std::move(hint)), op_(op), params_(std::move(params)) {}

  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override {
    return unary_op_read(input_.array(), canonical_dtype(In), op_, {&params_, nullptr}, region,
                         ctx, out);
  }
  std::span<const uint64_t> shape() const override { return input_.array().meta().shape.span(); }
  const Dtype& dtype() const override { return *op_.out_dtype; }
  StorageParamsView params() const override {
    return {input_.array().meta().params.shared, hint_, 0};
  }
  StorageDescription describe() const override { return {op_.name, {&input_}}; }

  const IntoType<In>& input() const { return input_; }
  const ElementwiseOp& op() const { return op_; }
  const Params& op_params() const { return params_; }

 private:
  IntoType<In> input_;
  LayoutHint hint_;
  ElementwiseOp op_;
  Params params_;
};

// A two-input node over inputs of kinds A and B of one shape (the builder
// checks). `swapped` marks a node built with its operands exchanged (b, a):
// it describes them and takes its params in the caller's order (a, b).
template <ScalarKind A, ScalarKind B, class Params = NoParams>
class BinaryOpStorage final : public Storage {
 public:
  BinaryOpStorage(IntoType<A> left, IntoType<B> right, LayoutHint hint, ElementwiseOp op,
                  bool swapped = false, Params params = {})
      : left_(std::move(left)),
        right_(std::move(right)),
        hint_(std::move(hint)),
        op_(op),
        swapped_(swapped),
        params_(std::move(params)) {}

  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override {
    return binary_op_read({&left_.array(), &right_.array()},
                          {&canonical_dtype(A), &canonical_dtype(B)}, op_, {&params_, nullptr},
                          region, ctx, out);
  }
  std::span<const uint64_t> shape() const override { return left_.array().meta().shape.span(); }
  const Dtype& dtype() const override { return *op_.out_dtype; }
  StorageParamsView params() const override {
    const ArrayRef& caller_first = swapped_ ? right_.array() : left_.array();
    return {caller_first.meta().params.shared, hint_, 0};
  }
  StorageDescription describe() const override {
    if (swapped_) return {op_.name, {&right_, &left_}};
    return {op_.name, {&left_, &right_}};
  }

  const IntoType<A>& left() const { return left_; }
  const IntoType<B>& right() const { return right_; }
  const ElementwiseOp& op() const { return op_; }

 private:
  IntoType<A> left_;
  IntoType<B> right_;
  LayoutHint hint_;
  ElementwiseOp op_;
  bool swapped_;
  Params params_;
};

// The one-input nodes without parameters exist for every input kind; they
// are compiled once, in op_storage.cc.
#define VOQ_UNARY_OP_STORAGE_EXTERN(KIND, NAME, TYPE, CLS, WIDTH) \
  extern template class UnaryOpStorage<ScalarKind::KIND>;
VOQ_SCALAR_TYPES(VOQ_UNARY_OP_STORAGE_EXTERN)
#undef VOQ_UNARY_OP_STORAGE_EXTERN

// A one-input node of `op` over `input`, whose dtype must be kind `in`'s
// plain scalar dtype (else the dtype mismatch error, the input released).
Result<ArrayRef> new_unary_op_array(ArrayRef input, ScalarKind in, const ElementwiseOp& op);

}  // namespace voq
