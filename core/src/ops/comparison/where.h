// The `Where` storage: element by element, x where the condition is true and
// y where it is false. x and y share one dtype (never promoted), which is the
// result's; the condition is bool; the three have one shape.
#pragma once

#include <span>

#include "array.h"
#include "error.h"
#include "storage/layout_hint.h"

namespace voq {

class Where final : public Storage {
 public:
  // Reads the condition, y and x, then writes every output element in one
  // pass: x's element where the condition byte is nonzero, else y's.
  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override;
  std::span<const uint64_t> shape() const override { return condition_.shape(); }
  const Dtype& dtype() const override { return x_.meta().dtype; }
  StorageParamsView params() const override { return {x_.meta().params.shared, hint_, 0}; }
  StorageDescription describe() const override { return {"Where", {&condition_, &x_, &y_}}; }

  const IntoType<ScalarKind::Bool>& condition() const { return condition_; }
  const ArrayRef& x() const { return x_; }
  const ArrayRef& y() const { return y_; }

 private:
  friend Result<Where> where_new(IntoType<ScalarKind::Bool> condition, ArrayRef x, ArrayRef y);
  Where(IntoType<ScalarKind::Bool> condition, ArrayRef x, ArrayRef y, LayoutHint hint)
      : condition_(std::move(condition)),
        x_(std::move(x)),
        y_(std::move(y)),
        hint_(std::move(hint)) {}

  IntoType<ScalarKind::Bool> condition_;
  ArrayRef x_;
  ArrayRef y_;
  LayoutHint hint_;
};

// Checks the dtypes of x and y (UnsupportedDtype "x and y arrays must have
// the same dtype, got {} and {}"), then the three shapes (InvalidArgument
// "condition, x, and y arrays must have the same shape, got {}, {}, and
// {}"), and merges the layout of condition, x and y in that order. On an
// error the three handles are released.
Result<Where> where_new(IntoType<ScalarKind::Bool> condition, ArrayRef x, ArrayRef y);

// `where_new` wrapped in a new array handle.
Result<ArrayRef> new_where_array(IntoType<ScalarKind::Bool> condition, ArrayRef x, ArrayRef y);

}  // namespace voq
