#include "index.h"

#include "util/call.h"
#include "util/text.h"

namespace voq::py {

PyResult<IndexItems> parse_index_items(std::span<PyObject* const> items) {
  IndexItems parsed;
  for (PyObject* item : items) {
    if (item == Py_Ellipsis) {
      parsed.push_back({IndexItemKind::Ellipsis, 0, nullptr});
    } else if (Py_IS_TYPE(item, &PySlice_Type)) {
      parsed.push_back({IndexItemKind::Slice, 0, item});
    } else {
      long long value = PyLong_AsLongLong(item);
      if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return raise(PyExc_TypeError,
                     "only integers, slices (`:`), and ellipsis (`...`) are valid indices");
      }
      parsed.push_back({IndexItemKind::Integer, value, nullptr});
    }
  }
  return parsed;
}

PyResult<DimList> normalize_dims(std::span<const int32_t> dims, int32_t ndim) {
  DimList out;
  for (int32_t d : dims) {
    if (d < -ndim || d >= ndim) {
      return raise(PyExc_ValueError,
                   format("dim {} is out of bounds for array of dimension {}", d, ndim));
    }
    out.push_back(static_cast<uint64_t>(d < 0 ? d + ndim : d));
  }
  return out;
}

PyResult<DimList> parse_broadcast_shape(std::span<const int64_t> requested,
                                        std::span<const uint64_t> extents) {
  DimList out;
  for (size_t i = 0; i < requested.size(); ++i) {
    const int64_t v = requested[i];
    if (v < -1) {
      return raise(
          PyExc_ValueError,
          format("Invalid broadcast shape dimension: expected non-negative or -1, got {}", v));
    }
    out.push_back(v == -1 ? extents[i] : static_cast<uint64_t>(v));
  }
  return out;
}

PyResult<std::vector<int32_t>> extract_dims_arg(PyObject* object) {
  std::vector<int32_t> dims;
  if (PyTuple_Check(object)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(object);
    dims.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyResult<int32_t> dim = to_i32(PyTuple_GET_ITEM(object, i));
      if (!dim) return std::unexpected(std::move(dim).error());
      dims.push_back(*dim);
    }
    return dims;
  }
  PyResult<int32_t> dim = to_i32(object);
  if (!dim) {
    PyErr error = std::move(dim).error();
    if (!PyErr_GivenExceptionMatches(error.object(), PyExc_TypeError)) {
      return std::unexpected(std::move(error));
    }
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(object)));
    const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (text == nullptr) PyErr_Clear();
    return raise(PyExc_TypeError, format("expected an int, or a tuple of ints, got {}",
                                         text != nullptr ? text : "?"));
  }
  dims.push_back(*dim);
  return dims;
}

PyResult<InlineVec<int32_t, NDIM_MAX>> collect_dim_arg(std::span<const int32_t> dims) {
  if (dims.size() > NDIM_MAX) {
    return raise(
        PyExc_ValueError,
        format("Number of dimensions {} exceeds the maximum supported {}", dims.size(), NDIM_MAX));
  }
  return InlineVec<int32_t, NDIM_MAX>::from(dims);
}

}  // namespace voq::py
