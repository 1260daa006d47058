/*
 * Turns Python arguments that name dims or extents into C++ integer lists. The extract functions
 * convert the objects to signed integers without limiting their number. collect_dim_arg and
 * shape_arg_to_dims then bound the count, while normalize_dims and resolve_single_dim check the
 * values against the array's ndim and wrap negative ones. Failures travel back as PyResult errors,
 * and no state is kept between calls.
 */
#include "args/dim_args.h"

#include <utility>

#include "util/call.h"
#include "util/sequence.h"
#include "util/text.h"

namespace voq::py {

PyErr dim_out_of_bounds(int64_t dim, int64_t ndim) {
  return PyErr::lazy(PyExc_ValueError,
                     format("dim {} is out of bounds for array of dimension {}", dim, ndim));
}

namespace {

PyErr too_many_dimensions(size_t count) {
  return PyErr::lazy(PyExc_ValueError, format("Number of dimensions {} exceeds the maximum "
                                              "supported {}",
                                              count, NDIM_MAX));
}

}  // namespace

template <class T>
PyResult<std::vector<T>> int_or_tuple_arg(PyObject* object, PyResult<T> (*convert)(PyObject*)) {
  std::vector<T> out;
  // Tuple subclasses pass this test too; a list does not and takes the single-value path below. An
  // empty tuple gives an empty list.
  if (PyTuple_Check(object)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(object);
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      VOQ_TRY(T item, convert(PyTuple_GET_ITEM(object, i)));
      out.push_back(item);
    }
    return out;
  }
  PyResult<T> single = convert(object);
  // Only a TypeError is reworded to name both accepted forms. Another failure, such as an
  // overflow, leaves unchanged through the VOQ_TRY below.
  if (!single && PyErr_GivenExceptionMatches(single.error().object(), PyExc_TypeError)) {
    return raise(PyExc_TypeError,
                 format("expected an int, or a tuple of ints, got {}", type_short_name(object)));
  }
  VOQ_TRY(T value, std::move(single));
  out.push_back(value);
  return out;
}

// The template's body lives in this file, so a further element type needs its own instantiation
// here or callers fail to link.
template PyResult<std::vector<int32_t>> int_or_tuple_arg(PyObject*,
                                                         PyResult<int32_t> (*)(PyObject*));
template PyResult<std::vector<int64_t>> int_or_tuple_arg(PyObject*,
                                                         PyResult<int64_t> (*)(PyObject*));
template PyResult<std::vector<uint64_t>> int_or_tuple_arg(PyObject*,
                                                          PyResult<uint64_t> (*)(PyObject*));

PyResult<std::vector<int32_t>> extract_dims_arg(PyObject* object) {
  return int_or_tuple_arg(object, to_i32);
}

PyResult<std::vector<int64_t>> extract_shape_arg(PyObject* object) {
  return int_or_tuple_arg(object, to_i64);
}

PyResult<std::vector<int32_t>> extract_dim_list_arg(PyObject* object) {
  VOQ_TRY(std::vector<Ref> items, sequence_items(object, "ints", type_short_name));
  std::vector<int32_t> out;
  out.reserve(items.size());
  for (const Ref& item : items) {
    VOQ_TRY(int32_t value, to_i32(item.get()));
    out.push_back(value);
  }
  return out;
}

PyResult<SignedDims> collect_dim_arg(std::span<const int32_t> dims) {
  if (dims.size() > NDIM_MAX) return std::unexpected(too_many_dimensions(dims.size()));
  return SignedDims::from(dims);
}

PyResult<SignedShape> shape_arg_to_dims(std::span<const int64_t> shape) {
  if (shape.size() > NDIM_MAX) return std::unexpected(too_many_dimensions(shape.size()));
  return SignedShape::from(shape);
}

// The count is not checked here: duplicates can make the list longer than ndim, so it has to be
// bounded first, as collect_dim_arg does.
PyResult<DimList> normalize_dims(std::span<const int32_t> dims, int32_t ndim) {
  DimList out;
  for (int32_t d : dims) {
    // With ndim 3 the range is -3..2, so -1 becomes 2 and 3 is refused; with ndim 0 every dim is
    // refused. Testing before the cast keeps a negative sum from wrapping to a huge unsigned
    // value.
    if (d < -ndim || d >= ndim) return std::unexpected(dim_out_of_bounds(d, ndim));
    out.push_back(static_cast<uint64_t>(d < 0 ? d + ndim : d));
  }
  return out;
}

PyResult<std::optional<int32_t>> single_dim_argument(PyObject* dim) {
  if (dim == nullptr || dim == Py_None) return std::nullopt;
  VOQ_TRY(int32_t value, with_argument_note("dim", to_i32(dim)));
  return value;
}

PyResult<uint64_t> resolve_single_dim(std::optional<int32_t> dim, size_t ndim) {
  const auto n = static_cast<int64_t>(ndim);
  if (!dim) {
    // A 0-d array has no dim to fall back on, so it gets the error below as well.
    if (ndim == 1) return 0;
    return raise(PyExc_ValueError, "dim must be specified for arrays with ndim != 1");
  }
  if (*dim < -n || *dim >= n) return std::unexpected(dim_out_of_bounds(*dim, n));
  return static_cast<uint64_t>(*dim < 0 ? *dim + n : *dim);
}

}  // namespace voq::py
