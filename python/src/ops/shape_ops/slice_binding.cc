#include "ops/shape_ops/slice_binding.h"

#include <array>
#include <limits>
#include <optional>
#include <utility>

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
  PyResult<Ref> object = view_input_array(array);
  if (!object) return object;
  ArrayValue& value = array_value(object->get());
  const std::span<const uint64_t> extents = value.array.meta().shape.span();
  PyResult<IndexRanges> resolved = resolve_index(index, extents);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  InlineVec<SliceRecord, NDIM_MAX> records;
  DimList dropped;  // dimensions indexed by an int, ascending
  for (size_t d = 0; d < resolved->size(); ++d) {
    const IndexRange& part = (*resolved)[d];
    records.push_back(record_of(part.range.begin, part.range.end, extents[d]));
    if (part.dropped) dropped.push_back(d);
  }

  PyResult<Slice> slice = from_core(Slice::create(value.array, records.span()));
  if (!slice) return std::unexpected(std::move(slice).error());
  ArrayRef view = new_array(std::move(slice).value());
  if (!dropped.empty()) {
    PyResult<RemoveDim> removed = from_core(RemoveDim::create(std::move(view), dropped.span()));
    if (!removed) return std::unexpected(std::move(removed).error());
    view = new_array(std::move(removed).value());
  }
  PyResult<Ref> dtype = cached_numpy_dtype(value);
  if (!dtype) return std::unexpected(std::move(dtype).error());
  return wrap_array(std::move(view), dtype->get());
}

PyResult<Ref> bind_slice(PyObject*, const BoundArgs& args) {
  return slice_impl(args.required(0), args.required(1));
}

PyResult<Ref> bind_array_slice(PyObject* self, const BoundArgs& args) {
  return slice_impl(self, args.required(0));
}

}  // namespace voq::py
