/*
 * Turns the shape and dim-list arguments of Python calls into C++ vectors, with failures carried
 * back as Python exceptions in `PyResult`. `extract_dim_list_arg` builds on `sequence_items`,
 * which asks `is_sequence` first, so a dim list follows the same sequence rule.
 * `extract_shape_arg` stands apart: it takes a tuple item by item and sends anything else, a list
 * included, to the integer conversion.
 */
#include "ops/shape_ops/shape_args.h"

#include <utility>

#include "util/call.h"
#include "util/text.h"

namespace voq::py {

namespace {

// The type's __name__, or "?" when none can be had.
std::string short_type_name(PyObject* object) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(object)));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (text == nullptr) {
    // The caller is building its own TypeError, so the failed name lookup must not stay pending.
    PyErr_Clear();
    return "?";
  }
  return text;
}

}  // namespace

PyResult<bool> is_sequence(PyObject* object) {
  if (PyList_Check(object) || PyTuple_Check(object)) return true;
  // A str is registered as a `collections.abc.Sequence`, so it has to be refused before the
  // isinstance test below.
  if (PyUnicode_Check(object)) return false;
  // collections.abc.Sequence, looked up on each use (a module attribute read).
  Ref module = Ref::steal(PyImport_ImportModule("collections.abc"));
  if (!module) return fetched();
  Ref sequence = Ref::steal(PyObject_GetAttrString(module.get(), "Sequence"));
  if (!sequence) return fetched();
  const int is = PyObject_IsInstance(object, sequence.get());
  if (is < 0) return fetched();
  return is != 0;
}

PyResult<std::vector<int64_t>> extract_shape_arg(PyObject* object) {
  std::vector<int64_t> out;
  if (PyTuple_Check(object)) {
    const Py_ssize_t n = PyTuple_GET_SIZE(object);
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyResult<int64_t> item = to_i64(PyTuple_GET_ITEM(object, i));
      if (!item) return std::unexpected(std::move(item).error());
      out.push_back(*item);
    }
    return out;
  }
  PyResult<int64_t> value = to_i64(object);
  if (!value) {
    PyErr error = std::move(value).error();
    // Only a TypeError is reworded; an exception of another kind passes through unchanged.
    if (!PyErr_GivenExceptionMatches(error.object(), PyExc_TypeError)) {
      return std::unexpected(std::move(error));
    }
    return raise(PyExc_TypeError,
                 format("expected an int, or a tuple of ints, got {}", short_type_name(object)));
  }
  out.push_back(*value);
  return out;
}

PyResult<std::vector<Ref>> sequence_items(PyObject* object, std::string_view noun,
                                          std::string (*type_text)(PyObject*)) {
  PyResult<bool> sequence = is_sequence(object);
  if (!sequence) return std::unexpected(std::move(sequence).error());
  const std::string expected = format("expected a sequence of {}", noun);
  if (!*sequence) {
    return raise(PyExc_TypeError, format("{}, got {}", expected, type_text(object)));
  }
  // A list or tuple comes back as the same object, another iterable as a new list; the text is the
  // TypeError for an object that cannot be iterated.
  Ref items = Ref::steal(PySequence_Fast(object, expected.c_str()));
  if (!items) return fetched();
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
  std::vector<Ref> out;
  out.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // Each item gets its own reference, since `items` is released on return and a caller's list
    // may change during later conversions.
    out.push_back(Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), i)));
  }
  return out;
}

PyResult<std::vector<int32_t>> extract_dim_list_arg(PyObject* object) {
  PyResult<std::vector<Ref>> items = sequence_items(object, "ints", short_type_name);
  if (!items) return std::unexpected(std::move(items).error());
  std::vector<int32_t> out;
  out.reserve(items->size());
  for (const Ref& item : *items) {
    PyResult<int32_t> value = to_i32(item.get());
    if (!value) return std::unexpected(std::move(value).error());
    out.push_back(*value);
  }
  return out;
}

PyResult<SignedShape> shape_arg_to_dims(std::span<const int64_t> shape) {
  // `SignedShape` has room for NDIM_MAX entries, so the count is tested before the copy; exactly
  // NDIM_MAX passes.
  if (shape.size() > NDIM_MAX) {
    return raise(
        PyExc_ValueError,
        format("Number of dimensions {} exceeds the maximum supported {}", shape.size(), NDIM_MAX));
  }
  return SignedShape::from(shape);
}

}  // namespace voq::py
