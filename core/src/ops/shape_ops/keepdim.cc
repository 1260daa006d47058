#include "ops/shape_ops/keepdim.h"

#include <algorithm>
#include <utility>

#include "ops/shape_ops/insert_dim.h"

namespace voq {

Result<ArrayRef> keepdim_reinsert_dim(ArrayRef reduced, uint64_t d) {
  VOQ_TRY(InsertDim view, InsertDim::create(std::move(reduced), d));
  return new_array(std::move(view));
}

Result<ArrayRef> keepdim_reinsert_dims(ArrayRef reduced, std::span<const uint64_t> dims) {
  if (dims.size() > NDIM_MAX) return std::unexpected(too_many_dimensions_error(dims.size()));
  // A dimension named twice was still removed once.
  Dims gaps = Dims::from(dims);
  std::sort(gaps.begin(), gaps.end());
  gaps.resize(static_cast<size_t>(std::unique(gaps.begin(), gaps.end()) - gaps.begin()));
  // The i-th smallest reduced dimension r (r >= i, the list being distinct)
  // goes to gap r - i: the i new dimensions before it shift it back to r.
  for (size_t i = 0; i < gaps.size(); ++i) gaps[i] -= i;
  VOQ_TRY(InsertDim view, InsertDim::create(std::move(reduced), gaps.span()));
  return new_array(std::move(view));
}

}  // namespace voq
