/*
 * Translates element types between NumPy descriptors and the library's own Dtype, in both
 * directions, and allocates NumPy arrays for such descriptors. Each direction peels a descriptor
 * in the same layers: an outer sub-array shape, then either a field table, whose fields recurse
 * into the same function, or a plain scalar. Sizes, offsets and extents are range-checked before
 * they are narrowed to 16 bits, and the way back ends by comparing NumPy's layout with the
 * Dtype's. Failures travel as PyResult errors. The NumPy C API must have been imported before
 * anything here runs, which module start-up does first, and the cached numpy attributes are the
 * only state kept between calls.
 */
#include "numpy_dtype.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/inline_vec.h"
#include "util/text.h"

namespace voq::py {

namespace {

// Upper bound for values that are stored as uint16_t. It has to be tested before the cast, since
// an offset of 70000 would otherwise wrap silently to 4464.
constexpr uint64_t U16_LIMIT = 65535;

// Used only while composing error messages, so a failing repr must not replace the error being
// reported: the Python exception is cleared and "?" stands in.
std::string repr_text(PyObject* object) {
  Ref repr = Ref::steal(PyObject_Repr(object));
  const char* text = repr ? PyUnicode_AsUTF8(repr.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return text;
}

// Matches on kind character and width rather than on NumPy's type number, so C integer types that
// differ in name but share a width map to one ScalarKind. A pair without a counterpart, such as
// 'f' with 16 bytes, gives nullopt and the caller words the error.
std::optional<ScalarKind> scalar_kind_of(char kind, int64_t itemsize) {
  switch (kind) {
    case 'b':
      if (itemsize == 1) return ScalarKind::Bool;
      break;
    case 'i':
      if (itemsize == 1) return ScalarKind::I8;
      if (itemsize == 2) return ScalarKind::I16;
      if (itemsize == 4) return ScalarKind::I32;
      if (itemsize == 8) return ScalarKind::I64;
      break;
    case 'u':
      if (itemsize == 1) return ScalarKind::U8;
      if (itemsize == 2) return ScalarKind::U16;
      if (itemsize == 4) return ScalarKind::U32;
      if (itemsize == 8) return ScalarKind::U64;
      break;
    case 'f':
      if (itemsize == 2) return ScalarKind::F16;
      if (itemsize == 4) return ScalarKind::F32;
      if (itemsize == 8) return ScalarKind::F64;
      break;
    case 'c':
      if (itemsize == 8) return ScalarKind::ComplexF32;
      if (itemsize == 16) return ScalarKind::ComplexF64;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// NumPy's type numbers stand for native byte order, so a descriptor made from the result is native
// too. The switch has no default; a value outside the enumerators ends in the panic.
int numpy_type_number(ScalarKind kind) {
  switch (kind) {
    case ScalarKind::I8:
      return NPY_INT8;
    case ScalarKind::I16:
      return NPY_INT16;
    case ScalarKind::I32:
      return NPY_INT32;
    case ScalarKind::I64:
      return NPY_INT64;
    case ScalarKind::U8:
      return NPY_UINT8;
    case ScalarKind::U16:
      return NPY_UINT16;
    case ScalarKind::U32:
      return NPY_UINT32;
    case ScalarKind::U64:
      return NPY_UINT64;
    case ScalarKind::F16:
      return NPY_HALF;
    case ScalarKind::F32:
      return NPY_FLOAT32;
    case ScalarKind::F64:
      return NPY_FLOAT64;
    case ScalarKind::ComplexF32:
      return NPY_COMPLEX64;
    case ScalarKind::ComplexF64:
      return NPY_COMPLEX128;
    case ScalarKind::Bool:
      return NPY_BOOL;
  }
  panic("internal error: entered unreachable code");
}

// The legacy test comes first because only legacy descriptors carry the field member. A descriptor
// without fields may hold either null or None there, and both count as no table.
bool has_field_table(PyArray_Descr* descr) {
  if (!PyDataType_ISLEGACY(descr)) return false;
  PyObject* fields = PyDataType_FIELDS(descr);
  return fields != nullptr && fields != Py_None;
}

// Needs a descriptor for which has_field_table holds and a tuple of names. It walks the names
// instead of the dictionary because NumPy also enters a field under its title, which would yield
// that field twice; the names also give the declared field order.
PyResult<std::vector<DtypeField>> struct_fields_from_numpy(PyArray_Descr* descr, PyObject* names) {
  std::vector<DtypeField> fields;
  PyObject* table = PyDataType_FIELDS(descr);
  const Py_ssize_t count = PyTuple_GET_SIZE(names);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* name = PyTuple_GET_ITEM(names, i);
    PyObject* entry = PyDict_GetItemWithError(table, name);  // borrowed
    // A missing key leaves no exception set, unlike a failed lookup, so a KeyError is supplied
    // here; fetched() then has an error to pick up in both cases.
    if (entry == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
      return fetched();
    }
    PyArray_Descr* field_descr = nullptr;
    PyObject* offset_object = nullptr;
    PyObject* title = nullptr;
    // An entry is (descriptor, offset) with an optional title. The parsed pointers are borrowed
    // from the entry and stay valid while the table holds it.
    if (!PyArg_ParseTuple(entry, "O!O|O", &PyArrayDescr_Type, &field_descr, &offset_object,
                          &title)) {
      return fetched();
    }
    VOQ_TRY(uint64_t offset, to_u64(offset_object));
    VOQ_TRY(std::string_view name_text, to_str(name));
    if (offset > U16_LIMIT) {
      return raise(PyExc_ValueError,
                   format("Unsupported struct dtype: field '{}' offset {} exceeds the maximum "
                          "supported {}",
                          name_text, offset, U16_LIMIT));
    }
    // Recurses, so a field may itself be a struct or a sub-array, and an unsupported type at any
    // depth rejects the whole dtype.
    VOQ_TRY(Dtype field_dtype, dtype_from_numpy(field_descr));
    fields.push_back(
        DtypeField{std::string(name_text), static_cast<uint16_t>(offset), std::move(field_dtype)});
  }
  return fields;
}

}  // namespace

// Byte order is not examined here: a byte-swapped descriptor converts to the same Dtype as its
// native twin, and descr_is_native is the function that tells them apart.
PyResult<Dtype> dtype_from_numpy(PyArray_Descr* descr) {
  // Sub-array shape.
  InlineVec<uint16_t, DTYPE_SHAPE_MAX> extents;
  PyArray_Descr* base = descr;
  if (PyDataType_HASSUBARRAY(descr)) {
    PyArray_ArrayDescr* subarray = PyDataType_SUBARRAY(descr);
    base = subarray->base;
    Ref shape = Ref::borrow(subarray->shape);
    // A shape that is not a tuple is taken as a single extent and wrapped, so the loop below
    // handles one form. The new tuple holds its own reference to the old object before `shape`
    // lets go of it.
    if (!PyTuple_Check(shape.get())) {
      shape = Ref::steal(PyTuple_Pack(1, shape.get()));
      if (!shape) return fetched();
    }
    const Py_ssize_t ndim = PyTuple_GET_SIZE(shape.get());
    // Checked before the loop because `extents` has a capacity of DTYPE_SHAPE_MAX.
    if (ndim > static_cast<Py_ssize_t>(DTYPE_SHAPE_MAX)) {
      return raise(PyExc_ValueError, format("Unsupported dtype: too many dimensions: {}", ndim));
    }
    for (Py_ssize_t i = 0; i < ndim; ++i) {
      VOQ_TRY(uint64_t extent, to_u64(PyTuple_GET_ITEM(shape.get(), i)));
      if (extent > U16_LIMIT) {
        return raise(PyExc_ValueError,
                     format("Unsupported dtype: sub-array dimension {} exceeds the maximum "
                            "supported {}",
                            extent, U16_LIMIT));
      }
      extents.push_back(static_cast<uint16_t>(extent));
    }
  }

  // This is the size of the whole descriptor, sub-array included: a 4-byte float with shape (2, 3)
  // gives 24 here, while its base gives 4 further down. Clamping at zero keeps a negative size
  // from turning into a huge unsigned one.
  const int64_t itemsize = std::max<int64_t>(PyDataType_ELSIZE(descr), 0);
  if (static_cast<uint64_t>(itemsize) > U16_LIMIT) {
    return raise(PyExc_ValueError,
                 format("Unsupported dtype: itemsize {} exceeds the maximum supported {}", itemsize,
                        U16_LIMIT));
  }
  const int64_t alignment = std::max<int64_t>(PyDataType_ALIGNMENT(descr), 0);
  // 32768 is the largest power of two that fits in 16 bits. The mask test is zero only for powers
  // of two: 8 & 7 is 0, but 12 & 11 is 8, so 12 is refused.
  if (alignment == 0 || alignment > 32768 || (alignment & (alignment - 1)) != 0) {
    return raise(PyExc_ValueError, format("Unsupported dtype: invalid alignment {}", alignment));
  }

  if (has_field_table(base)) {
    PyObject* names = PyDataType_NAMES(base);
    if (names == nullptr || !PyTuple_Check(names)) {
      return raise(PyExc_ValueError,
                   format("Unsupported struct dtype: {}", repr_text(as_object(base))));
    }
    VOQ_TRY(std::vector<DtypeField> fields, struct_fields_from_numpy(base, names));
    // The itemsize passed along with the extents is that of the full sub-array, not of one struct
    // element.
    Result<Dtype> dtype =
        make_struct_dtype(std::move(fields), extents.span(), static_cast<uint16_t>(itemsize),
                         static_cast<uint16_t>(alignment));
    if (!dtype) {
      return raise(PyExc_ValueError,
                   format("Unsupported struct dtype: {}", dtype.error().display()));
    }
    return std::move(dtype).value();
  }

  // The scalar kind depends on the width of one element, so the base descriptor's size is used and
  // not the sub-array total.
  const int64_t base_itemsize = std::max<int64_t>(PyDataType_ELSIZE(base), 0);
  std::optional<ScalarKind> kind = scalar_kind_of(base->kind, base_itemsize);
  if (!kind) {
    // The kind is already known to be unsupported; the switch only picks the message, separating a
    // known kind of odd width from an unknown kind.
    switch (base->kind) {
      case 'b':
        return raise(PyExc_ValueError, format("Unsupported bool itemsize: {}", base_itemsize));
      case 'i':
        return raise(PyExc_ValueError,
                     format("Unsupported signed integer itemsize: {}", base_itemsize));
      case 'u':
        return raise(PyExc_ValueError,
                     format("Unsupported unsigned integer itemsize: {}", base_itemsize));
      case 'f':
        return raise(PyExc_ValueError, format("Unsupported float itemsize: {}", base_itemsize));
      case 'c':
        return raise(PyExc_ValueError, format("Unsupported complex itemsize: {}", base_itemsize));
      default:
        return raise(PyExc_ValueError, format("Unsupported dtype: {}", repr_text(as_object(base))));
    }
  }
  Dtype dtype(*kind);
  if (Status shaped = dtype_set_shape(dtype, extents.span()); !shaped) {
    return raise(PyExc_ValueError, format("Unsupported dtype shape: {}", shaped.error().display()));
  }
  return dtype;
}

// Looks through sub-arrays and into struct fields recursively, because byte order belongs to the
// scalars at the bottom; one swapped field makes the whole descriptor non-native. Types for which
// order has no meaning, such as single bytes, count as native.
bool descr_is_native(PyArray_Descr* descr) {
  if (PyDataType_HASSUBARRAY(descr)) return descr_is_native(PyDataType_SUBARRAY(descr)->base);
  if (has_field_table(descr)) {
    PyObject* names = PyDataType_NAMES(descr);
    if (names == nullptr || !PyTuple_Check(names)) return true;
    PyObject* table = PyDataType_FIELDS(descr);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
      PyObject* entry = PyDict_GetItem(table, PyTuple_GET_ITEM(names, i));
      if (entry == nullptr || !PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) < 1) continue;
      PyObject* field = PyTuple_GET_ITEM(entry, 0);
      if (PyArray_DescrCheck(field) && !descr_is_native(reinterpret_cast<PyArray_Descr*>(field))) {
        return false;
      }
    }
    return true;
  }
  return PyArray_ISNBO(descr->byteorder);
}

// Builds the descriptor of one element first, then wraps it in the sub-array shape if there is
// one. Struct fields recurse through this function. The result is a new reference.
PyResult<Ref> dtype_to_numpy(const Dtype& dtype) {
  const DtypeShape& extents = dtype.shape();
  Ref element;
  if (dtype.is_scalar()) {
    element = Ref::steal(as_object(PyArray_DescrFromType(numpy_type_number(dtype.scalar()))));
    if (!element) return fetched();
  } else {
    uint64_t product = 1;
    for (uint16_t e : extents) product *= e;
    Ref names = Ref::steal(PyList_New(0));
    Ref offsets = Ref::steal(PyList_New(0));
    Ref formats = Ref::steal(PyList_New(0));
    if (!names || !offsets || !formats) return fetched();
    for (const DtypeField& field : dtype.fields()) {
      VOQ_TRY(Ref field_descr, dtype_to_numpy(field.dtype));
      Ref name = Ref::steal(PyUnicode_FromStringAndSize(
          field.name.data(), static_cast<Py_ssize_t>(field.name.size())));
      if (!name) return fetched();
      Ref offset = Ref::steal(PyLong_FromUnsignedLong(field.offset));
      // PyList_Append takes its own reference, so the local Refs still release theirs at the end
      // of each round.
      if (!offset || PyList_Append(names.get(), name.get()) < 0 ||
          PyList_Append(offsets.get(), offset.get()) < 0 ||
          PyList_Append(formats.get(), field_descr.get()) < 0) {
        return fetched();
      }
    }
    // The Dtype's itemsize spans the whole sub-array, whereas the spec describes one element: 48
    // bytes with shape (2, 3) become 48 / 6 = 8. Passing it explicitly keeps trailing padding that
    // NumPy would not infer from the fields.
    Ref itemsize = Ref::steal(PyLong_FromUnsignedLongLong(dtype.itemsize() / product));
    Ref spec = Ref::steal(PyDict_New());
    if (!itemsize || !spec || PyDict_SetItemString(spec.get(), "names", names.get()) < 0 ||
        PyDict_SetItemString(spec.get(), "offsets", offsets.get()) < 0 ||
        PyDict_SetItemString(spec.get(), "formats", formats.get()) < 0 ||
        PyDict_SetItemString(spec.get(), "itemsize", itemsize.get()) < 0) {
      return fetched();
    }
    // The align flag is an argument of the numpy.dtype constructor and PyArray_DescrConverter2 has
    // no parameter for it, so aligned structs go through a Python call.
    if (dtype.aligned()) {
      VOQ_TRY(const NumpyRefs* refs, numpy_module_refs());
      Ref args = Ref::steal(PyTuple_Pack(1, spec.get()));
      Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "align", Py_True));
      if (!args || !kwargs) return fetched();
      element = Ref::steal(PyObject_Call(refs->dtype, args.get(), kwargs.get()));
      if (!element) return fetched();
      VOQ_ASSERT(PyArray_DescrCheck(element.get()), "numpy.dtype returned a non-descriptor");
    } else {
      PyArray_Descr* converted = nullptr;
      if (!PyArray_DescrConverter2(spec.get(), &converted)) return fetched();
      element = Ref::steal(as_object(converted));
    }
  }

  Ref result;
  if (extents.empty()) {
    result = std::move(element);
  } else {
    Ref shape = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(extents.size())));
    if (!shape) return fetched();
    for (size_t i = 0; i < extents.size(); ++i) {
      PyObject* extent = PyLong_FromUnsignedLong(extents[i]);
      if (extent == nullptr) return fetched();
      // PyTuple_SET_ITEM takes over the reference, which is why `extent` is not held in a Ref.
      PyTuple_SET_ITEM(shape.get(), static_cast<Py_ssize_t>(i), extent);
    }
    // A (dtype, shape) pair is NumPy's own spelling of a sub-array type.
    Ref pair = Ref::steal(PyTuple_Pack(2, element.get(), shape.get()));
    if (!pair) return fetched();
    PyArray_Descr* converted = nullptr;
    if (!PyArray_DescrConverter2(pair.get(), &converted)) return fetched();
    result = Ref::steal(as_object(converted));
  }

  auto* descr = reinterpret_cast<PyArray_Descr*>(result.get());
  const int64_t itemsize = PyDataType_ELSIZE(descr);
  const int64_t alignment = PyDataType_ALIGNMENT(descr);
  // NumPy works out the final layout itself, so it is compared with the Dtype's; a difference
  // becomes an error instead of arrays whose elements are laid out differently from what the
  // library expects.
  if (itemsize != dtype.itemsize() || alignment != dtype.alignment()) {
    return raise(PyExc_ValueError,
                 format("numpy dtype itemsize or alignment mismatch: ({}, {}) != ({}, {})",
                        itemsize, alignment, dtype.itemsize(), dtype.alignment()));
  }
  return result;
}

PyResult<Ref> dtype_like_to_descr(PyObject* object) {
  // None is refused up front because NumPy's converters treat it as "no dtype given" rather than
  // as an error; the null check after the conversion covers the same outcome.
  if (object == Py_None) {
    return raise(PyExc_TypeError, "dtype must be a dtype-like object, not None");
  }
  PyArray_Descr* descr = nullptr;
  if (!PyArray_DescrConverter2(object, &descr)) return fetched();
  if (descr == nullptr) {
    return raise(PyExc_TypeError, "dtype must be a dtype-like object, not None");
  }
  return Ref::steal(as_object(descr));
}

// Takes over `descr`: PyArray_Empty steals the descriptor reference, hence the release(). The
// assertion protects the fixed-size `dims` buffer. The elements are uninitialized and lie in C
// order.
PyResult<Ref> numpy_array_empty(Ref descr, std::span<const uint64_t> shape) {
  VOQ_ASSERT(shape.size() <= NPY_MAXDIMS, "assertion failed: ndim <= NDIM_MAX");
  npy_intp dims[NPY_MAXDIMS];
  for (size_t i = 0; i < shape.size(); ++i) dims[i] = static_cast<npy_intp>(shape[i]);
  PyObject* array = PyArray_Empty(static_cast<int>(shape.size()), dims,
                                  reinterpret_cast<PyArray_Descr*>(descr.release()), 0);
  return check(array);
}

// Returns an array of the given shape whose memory runs in the given dimension order, order[0]
// varying slowest. `order` must be a permutation of the axes; an empty or identity order needs no
// transpose and takes the plain path.
PyResult<Ref> numpy_array_empty_ordered(Ref descr, std::span<const uint64_t> shape,
                                        std::span<const uint8_t> order) {
  bool identity = true;
  for (size_t i = 0; i < order.size(); ++i) identity = identity && order[i] == i;
  if (order.empty() || identity) return numpy_array_empty(std::move(descr), shape);
  VOQ_ASSERT(order.size() == shape.size(), "dimension order does not match the shape");
  InlineVec<uint64_t, NPY_MAXDIMS> permuted;
  npy_intp inverse[NPY_MAXDIMS];
  for (size_t i = 0; i < order.size(); ++i) {
    VOQ_ASSERT(order[i] < shape.size(), "dimension order entry out of range");
    // With shape (2, 3, 4) and order (2, 0, 1), the allocation has shape (4, 2, 3) and `inverse`
    // becomes (1, 2, 0). Transposing by it picks axes 1, 2 and 0 of the allocation, which restores
    // (2, 3, 4).
    permuted.push_back(shape[order[i]]);
    inverse[order[i]] = static_cast<npy_intp>(i);
  }
  VOQ_TRY(Ref base, numpy_array_empty(std::move(descr), permuted.span()));
  PyArray_Dims axes{inverse, static_cast<int>(order.size())};
  // The transpose is a view that holds its own reference to the allocation, so dropping `base` on
  // return leaves the memory alive.
  return check(PyArray_Transpose(as_ndarray(base.get()), &axes));
}

PyResult<const NumpyRefs*> numpy_module_refs() {
  // Written once with the interpreter lock held and never released: the
  // objects outlive every array that may still use them at process exit.
  static NumpyRefs refs{};
  static bool ready = false;
  if (ready) return &refs;
  Ref module = Ref::steal(PyImport_ImportModule("numpy"));
  if (!module) return fetched();
  Ref generic = Ref::steal(PyObject_GetAttrString(module.get(), "generic"));
  if (!generic) return fetched();
  Ref asarray = Ref::steal(PyObject_GetAttrString(module.get(), "asarray"));
  if (!asarray) return fetched();
  Ref dtype = Ref::steal(PyObject_GetAttrString(module.get(), "dtype"));
  if (!dtype) return fetched();
  // The import may have let another thread finish the same lookup meanwhile.
  if (!ready) {
    // References are released into the static only after all three lookups succeeded, so a failure
    // leaves nothing half-filled and the next call tries again. A thread that finds `ready`
    // already set keeps its own Refs, which are dropped on return.
    refs = NumpyRefs{generic.release(), asarray.release(), dtype.release()};
    ready = true;
  }
  return &refs;
}

}  // namespace voq::py
