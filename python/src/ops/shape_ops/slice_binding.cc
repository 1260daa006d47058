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

// `value`, plus `extent` when negative, if the result lies in 0..=last.
std::optional<uint64_t> from_end(int64_t value, uint64_t extent, uint64_t last) {
  if (value >= 0) {
    const auto index = static_cast<uint64_t>(value);
    return index <= last ? std::optional(index) : std::nullopt;
  }
  const uint64_t back = 0 - static_cast<uint64_t>(value);  // |value|, also for INT64_MIN
  if (back > extent || extent - back > last) return std::nullopt;
  return extent - back;
}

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

struct ResolvedIndex {
  InlineVec<SliceRecord, NDIM_MAX> records;
  DimList dropped;  // dimensions indexed by an int, ascending
};

// Resolves `index` against `extents` item by item; the first bad item raises.
PyResult<ResolvedIndex> resolve_index(PyObject* index, std::span<const uint64_t> extents) {
  const size_t ndim = extents.size();
  std::array<PyObject*, NDIM_MAX> raw{};
  size_t count = 1;
  if (PyTuple_Check(index)) {
    count = static_cast<size_t>(PyTuple_GET_SIZE(index));
    if (count > NDIM_MAX) {
      return raise(PyExc_IndexError,
                   format("too many indices for array: array is {}-dimensional, but {} were "
                          "indexed",
                          ndim, count));
    }
    for (size_t i = 0; i < count; ++i) raw[i] = PyTuple_GET_ITEM(index, i);
  } else {
    raw[0] = index;
  }
  PyResult<IndexItems> items = parse_index_items(std::span<PyObject* const>(raw.data(), count));
  if (!items) return std::unexpected(std::move(items).error());

  size_t ellipses = 0;
  for (const IndexItem& item : *items) ellipses += item.kind == IndexItemKind::Ellipsis ? 1 : 0;
  if (ellipses > 1) {
    return raise(PyExc_IndexError, "an index can only have a single ellipsis ('...')");
  }
  const size_t named = items->size() - ellipses;
  if (named > ndim) {
    return raise(PyExc_IndexError,
                 format("too many indices for array: array is {}-dimensional, but {} were indexed",
                        ndim, named));
  }

  ResolvedIndex resolved;
  size_t d = 0;
  for (const IndexItem& item : *items) {
    if (item.kind == IndexItemKind::Ellipsis) {
      for (size_t k = 0; k < ndim - named; ++k, ++d) resolved.records.push_back({});
      continue;
    }
    const uint64_t extent = extents[d];
    if (item.kind == IndexItemKind::Integer) {
      const std::optional<uint64_t> at =
          extent == 0 ? std::nullopt : from_end(item.value, extent, extent - 1);
      if (!at) {
        return raise(PyExc_IndexError, format("index {} is out of bounds for dim {} with size {}",
                                              item.value, d, extent));
      }
      resolved.records.push_back(record_of(*at, *at + 1, extent));
      resolved.dropped.push_back(d);
    } else {
      Py_ssize_t start = 0;
      Py_ssize_t stop = 0;
      Py_ssize_t step = 0;
      if (PySlice_Unpack(item.slice, &start, &stop, &step) < 0) return fetched();
      if (step != 1) return raise(PyExc_ValueError, "slice step must be 1");
      // A missing stop, or one clamped to the largest value, is the extent.
      const bool to_end = stop == PY_SSIZE_T_MAX;
      const std::optional<uint64_t> begin = from_end(start, extent, extent);
      if (!begin) {
        return raise(PyExc_IndexError, format("slice start {} is out of bounds for dim {} with "
                                              "size {}",
                                              start, d, extent));
      }
      const std::optional<uint64_t> end = to_end ? extent : from_end(stop, extent, extent);
      if (!end) {
        return raise(PyExc_IndexError, format("slice stop {} is out of bounds for dim {} with "
                                              "size {}",
                                              stop, d, extent));
      }
      if (*begin > *end) {
        if (to_end) {
          return raise(PyExc_IndexError,
                       format("slice start {} must be <= stop {} for dim {}", start, extent, d));
        }
        return raise(PyExc_IndexError,
                     format("slice start {} must be <= stop {} for dim {}", start, stop, d));
      }
      resolved.records.push_back(record_of(*begin, *end, extent));
    }
    ++d;
  }
  for (; d < ndim; ++d) resolved.records.push_back({});
  return resolved;
}

}  // namespace

PyResult<Ref> slice_impl(PyObject* array, PyObject* index) {
  PyResult<Ref> object = view_input_array(array);
  if (!object) return object;
  ArrayValue& value = array_value(object->get());
  PyResult<ResolvedIndex> resolved = resolve_index(index, value.array.meta().shape.span());
  if (!resolved) return std::unexpected(std::move(resolved).error());

  PyResult<Slice> slice = from_core(slice_storage_new(value.array, resolved->records.span()));
  if (!slice) return std::unexpected(std::move(slice).error());
  ArrayRef view = new_array_slice(std::move(slice).value());
  if (!resolved->dropped.empty()) {
    PyResult<RemoveDim> removed =
        from_core(remove_dim_storage_new(std::move(view), resolved->dropped.span()));
    if (!removed) return std::unexpected(std::move(removed).error());
    view = new_array_remove_dim(std::move(removed).value());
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
