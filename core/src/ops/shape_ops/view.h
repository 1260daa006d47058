// The bases of the shape views: what the single-input views share (the input
// array they read from, their dtype and their description: a name and the
// input), what the views that join several inputs share, and the checks and
// output buffer every view's read begins with.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "array.h"
#include "dimension.h"
#include "error.h"
#include "ops/common/arr_sequence.h"
#include "storage/buf.h"
#include "storage/layout_hint.h"

namespace voq {

// The extents of `region` once it is checked against `shape`, and `out`
// against the region (its dimension count, then that it covers the region).
Result<Dims> checked_read_extents(std::span<const Range> region, std::span<const uint64_t> shape,
                                  const StridedBuf* out, uint64_t itemsize);
// `out` itself, or a pooled buffer for `extents` of `dtype` laid out along
// the dimension list of `hint`.
StridedBuf view_output(StridedBuf* out, ReadContext& ctx, std::span<const uint64_t> extents,
                       const Dtype& dtype, const LayoutHint& hint);

// `name` is the describe name; it must outlive the view (a literal).
class InputView : public Storage {
 public:
  const Dtype& dtype() const override { return input_.meta().dtype; }
  StorageDescription describe() const override { return {name_, {&input_}}; }
  bool maps_input_regions() const override { return true; }

  const ArrayRef& input() const { return input_; }

 protected:
  InputView(std::string_view name, ArrayRef input) : name_(name), input_(std::move(input)) {}

  // `checked_read_extents` against the view's shape and item size.
  Result<Dims> checked_read_extents(std::span<const Range> region, const StridedBuf* out) const {
    return voq::checked_read_extents(region, shape(), out, dtype().itemsize());
  }
  // `out` itself, or a pooled buffer for `extents` laid out along the
  // dimension list of the view's hint.
  StridedBuf output_view(StridedBuf* out, ReadContext& ctx,
                         std::span<const uint64_t> extents) const {
    return view_output(out, ctx, extents, dtype(), params().hint);
  }

  std::string_view name_;
  ArrayRef input_;
};

// A view with the input's shape and layout: its params are the input's shared
// params and hint, unchanged, and no flags.
class SameLayoutView : public InputView {
 public:
  std::span<const uint64_t> shape() const override { return input_.meta().shape.span(); }
  StorageParamsView params() const override {
    const StorageParams& params = input_.meta().params;
    return {params.shared, params.hint, 0};
  }

 protected:
  using InputView::InputView;
};

// A view with its own extents and hint: its params are the input's shared
// params, its own hint and no flags (a view that changes the shape is read in
// pieces).
class UnaryView : public InputView {
 public:
  std::span<const uint64_t> shape() const override { return dims_.span(); }
  StorageParamsView params() const override { return {input_.meta().params.shared, hint_, 0}; }

 protected:
  UnaryView(std::string_view name, ArrayRef input, Dims dims, LayoutHint hint)
      : InputView(name, std::move(input)), dims_(dims), hint_(std::move(hint)) {}

  // The params of a view that only adds or drops dimensions of extent 1: the
  // input's flags without the compressed bit, so that an in-memory input
  // stays readable in one call.
  StorageParamsView params_keeping_input_flags() const {
    const StorageParams& in = input_.meta().params;
    return {in.shared, hint_, static_cast<uint8_t>(in.flags & ~STORAGE_FLAG_COMPRESSED)};
  }

  Dims dims_;
  LayoutHint hint_;
};

// The views that join several inputs of one dtype along dimension `dim`:
// their params are the first input's shared params, their own hint and no
// flags; they describe themselves with every input.
class JoinedView : public Storage {
 public:
  std::span<const uint64_t> shape() const override { return dims_.span(); }
  const Dtype& dtype() const override { return inputs_.first().meta().dtype; }
  StorageParamsView params() const override {
    return {inputs_.first().meta().params.shared, hint_, 0};
  }
  StorageDescription describe() const override { return {name_, inputs_.storages()}; }
  bool maps_input_regions() const override { return true; }

  const ArrSequence& inputs() const { return inputs_; }
  size_t dim() const { return dim_; }

 protected:
  JoinedView(std::string_view name, ArrSequence inputs, Dims dims, LayoutHint hint, size_t dim)
      : name_(name), inputs_(std::move(inputs)), dims_(dims), hint_(std::move(hint)), dim_(dim) {}

  Result<Dims> checked_read_extents(std::span<const Range> region, const StridedBuf* out) const {
    return voq::checked_read_extents(region, dims_.span(), out, dtype().itemsize());
  }
  StridedBuf output_view(StridedBuf* out, ReadContext& ctx,
                         std::span<const uint64_t> extents) const {
    return view_output(out, ctx, extents, dtype(), hint_);
  }

  std::string_view name_;
  ArrSequence inputs_;
  Dims dims_;
  LayoutHint hint_;
  size_t dim_;
};

}  // namespace voq
