// The one-operand operation nodes: the plain unary nodes (one per operation
// and input kind, on the engine's `UnaryOpStorage`), and the `Map` nodes of
// clamp and of log with a base, which carry their bounds or their factor.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "array.h"
#include "error.h"
#include "ops/elementwise/op_storage.h"
#include "ops/unary/unary_kernels.h"

namespace voq {

// The constants of `op` on an input of `kind` (describe name, output dtype,
// kernels), or nullptr when the operation does not exist for that kind.
const ElementwiseOp* unary_elementwise_op(UnaryOp op, ScalarKind kind);

// The describe name of the node of `op` ("Square", "Sqrt", "Ln", ...).
std::string_view unary_node_name(UnaryOp op);

// The node of `op` over `input` of `kind` (the dtype mismatch error
// otherwise, the input released). A kind the operation has no kernels for
// is internal.
Result<ArrayRef> new_unary_math_array(UnaryOp op, ArrayRef input, ScalarKind kind);

// A node of `op` over `input`, whose dtype must be a plain scalar dtype the
// operation exists for: otherwise UnsupportedDtype "expected dtype ..."-style
// errors name the input's dtype.
Result<ArrayRef> unary_array(UnaryOp op, ArrayRef input);

// The clamp bounds of a node, as kernels find them: one element (the bound of
// a one-sided clamp) or the lower bound followed by the upper one.
template <class T>
struct ClampBounds {
  T first;
  T second;
};

// The face of a `Map` node that computes: its input, the op constants of the
// map (clamp or log with a base), its parameter value and, for log with a
// base, the inner `Ln` node that it describes as its child.
template <ScalarKind K, class Params>
class MapOp1 final : public Storage {
 public:
  MapOp1(IntoType<K> input, LayoutHint hint, ElementwiseOp op, Params params,
         std::optional<UnaryOpStorage<K>> ln)
      : input_(std::move(input)),
        hint_(std::move(hint)),
        op_(op),
        params_(std::move(params)),
        ln_(std::move(ln)) {}

  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override {
    return unary_op_read(input_.array(), canonical_dtype(K), op_, {&params_, nullptr}, region, ctx,
                         out);
  }
  std::span<const uint64_t> shape() const override { return input_.array().meta().shape.span(); }
  const Dtype& dtype() const override { return *op_.out_dtype; }
  StorageParamsView params() const override {
    return {input_.array().meta().params.shared, hint_, 0};
  }
  StorageDescription describe() const override {
    if (ln_) return {"Op1", {&*ln_}};
    return {"Op1", {&input_}};
  }

  const Params& op_params() const { return params_; }

 private:
  IntoType<K> input_;
  LayoutHint hint_;
  ElementwiseOp op_;
  Params params_;
  std::optional<UnaryOpStorage<K>> ln_;
};

// The `Map` node: reads as its `Op1` face, describes as "Map" over it.
template <ScalarKind K, class Params>
class MapStorage final : public Storage {
 public:
  explicit MapStorage(MapOp1<K, Params> op1) : op1_(std::move(op1)) {}

  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override {
    return op1_.read(region, ctx, out);
  }
  std::span<const uint64_t> shape() const override { return op1_.shape(); }
  const Dtype& dtype() const override { return op1_.dtype(); }
  StorageParamsView params() const override { return op1_.params(); }
  StorageDescription describe() const override { return {"Map", {&op1_}}; }

  const MapOp1<K, Params>& op1() const { return op1_; }

 private:
  MapOp1<K, Params> op1_;
};

// log with a base over `input` (f16, f32 or f64): factor (1 / ln(base), in
// f64) is narrowed to the input's kind (f16 through f32) and held by the node.
Result<ArrayRef> log_base_array(ArrayRef input, double factor);

// A clamp of `input` (one of the 12 real kinds) with its bounds already
// converted to the input's element type; `lower`/`upper` point at one element
// each, or are null when not given (at least one is given). The caller has
// checked lower <= upper.
Result<ArrayRef> clamp_array(ArrayRef input, const void* lower, const void* upper);

}  // namespace voq
