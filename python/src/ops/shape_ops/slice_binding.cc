#include "ops/shape_ops/slice_binding.h"

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "args/dim_args.h"
#include "array_object.h"
#include "index.h"
#include "ops/shape_ops/remove_dim.h"
#include "ops/shape_ops/slice.h"
#include "ops/shape_ops/view_binding.h"
#include "util/text.h"

namespace voq::py {

namespace {

constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();

// The record of the range [begin, end) of a dimension of `extent`, in the
// signed form records take even for extents beyond the signed range.
SliceRecord record_of(uint64_t begin, uint64_t end, uint64_t extent) {
  auto bound = [&](uint64_t index) -> std::optional<int64_t> {
    if (index <= static_cast<uint64_t>(I64_MAX)) return static_cast<int64_t>(index);
    if (index == extent) return std::nullopt;  // a missing stop is the extent
    return -static_cast<int64_t>(extent - index);
  };
  if (begin == end) return {0, 0, 1};  // every empty range reads alike
  return {bound(begin), bound(end), 1};
}

}  // namespace

PyResult<Ref> slice_impl(PyObject* array, PyObject* index) {
  VOQ_TRY(Ref object, view_input_array(array));
  ArrayValue& value = array_value(object.get());
  const std::span<const uint64_t> extents = value.array.meta().shape.span();
  VOQ_TRY(IndexRanges resolved, resolve_index(index, extents));
  InlineVec<SliceRecord, NDIM_MAX> records;
  DimList dropped;  // dimensions indexed by an int, ascending
  for (size_t d = 0; d < resolved.size(); ++d) {
    const IndexRange& part = resolved[d];
    records.push_back(record_of(part.range.begin, part.range.end, extents[d]));
    if (part.dropped) dropped.push_back(d);
  }

  VOQ_TRY(Slice slice, from_core(Slice::create(value.array, records.span())));
  ArrayRef view = new_array(std::move(slice));
  if (!dropped.empty()) {
    VOQ_TRY(RemoveDim removed, from_core(RemoveDim::create(std::move(view), dropped.span())));
    view = new_array(std::move(removed));
  }
  VOQ_TRY(Ref dtype, cached_numpy_dtype(value));
  return wrap_array(std::move(view), dtype.get());
}

PyResult<Ref> bind_slice(const BoundArgs& args) {
  return slice_impl(args.required(0), args.required(1));
}

}  // namespace voq::py
