/*
 * Turns a Python object into an Operand and an Operand into array storage. operand_from_object
 * keeps an Array by reference, makes a ScalarArg of Python numbers and plain 0-d NumPy values, and
 * puts a Plain storage over the NumPy array of other input. A ScalarArg carries its class and
 * width, and scalar_value later reads the fields that its class filled. classify_operand gives the
 * dispatch driver a class and width for arrays and scalars alike. operand_to_storage is the last
 * step, where a scalar gets its storage.
 */
#include "ops/common/operand.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "array_object.h"
#include "numpy_dtype.h"
#include "storage/external_ref.h"
#include "storage/plain.h"
#include "storage/scalar.h"
#include "util/call.h"
#include "util/f16.h"
#include "util/text.h"

namespace voq::py {

namespace {

// The nearest f32 (ties to even), magnitudes beyond the f32 range included,
// which round to infinity. Spelled out because the C++ conversion leaves
// out-of-range values undefined.
float f64_to_f32(double x) {
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  // The tie itself counts as overflow, hence the >=, and 1e39 gives infinity. A NaN or an infinity
  // fails isfinite and takes the plain cast.
  if (std::isfinite(x) && std::fabs(x) >= kOverflow) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    return x > 0 ? kInf : -kInf;
  }
  return static_cast<float>(x);
}

void release_numpy_array(void* object) {
  release_anywhere(static_cast<PyObject*>(object));
}

// Leaves the shape and the value at their defaults: the caller fills the field of the class, and
// broadcasting sets the shape later.
ScalarArg new_scalar(const ArrayParams& params, NumberClass number_class, uint8_t width) {
  ScalarArg scalar;
  scalar.params = params;
  scalar.number_class = number_class;
  scalar.width = width;
  return scalar;
}

PyResult<double> float_value(PyObject* object) {
  double value = PyFloat_AsDouble(object);
  // -1.0 is both the error mark and a real value, so the pending exception decides. The integer
  // reads below follow the same pattern with their own marks.
  if (value == -1.0 && PyErr_Occurred()) return fetched();
  return value;
}

PyResult<double> float_attr(PyObject* object, const char* name) {
  Ref attr = Ref::steal(PyObject_GetAttrString(object, name));
  if (!attr) return fetched();
  return float_value(attr.get());
}

// The value of a 0-d array of a plain scalar dtype, through its `item()`.
PyResult<ScalarArg> scalar_from_item(PyObject* array, ScalarKind kind, const ArrayParams& params) {
  Ref item = Ref::steal(PyObject_CallMethod(array, "item", nullptr));
  if (!item) return fetched();
  const OperandClass cls = scalar_kind_class(kind);
  // The width comes from the array's dtype, so an np.float32 scalar stays a sized operand where a
  // Python float is unsized.
  ScalarArg scalar = new_scalar(params, static_cast<NumberClass>(cls.number_class), cls.width);
  switch (scalar.number_class) {
    case NumberClass::Bool: {
      int truth = PyObject_IsTrue(item.get());
      if (truth < 0) return fetched();
      scalar.bool_value = truth != 0;
      break;
    }
    case NumberClass::Signed: {
      long long value = PyLong_AsLongLong(item.get());
      if (value == -1 && PyErr_Occurred()) return fetched();
      scalar.int_value = value;
      break;
    }
    case NumberClass::Unsigned: {
      unsigned long long value = PyLong_AsUnsignedLongLong(item.get());
      if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetched();
      scalar.uint_value = value;
      break;
    }
    case NumberClass::Float: {
      VOQ_TRY(double value, float_value(item.get()));
      scalar.real = kind == ScalarKind::F64 ? value : static_cast<double>(f64_to_f32(value));
      break;
    }
    case NumberClass::Complex: {
      VOQ_TRY(double real, float_attr(item.get(), "real"));
      VOQ_TRY(double imag, float_attr(item.get(), "imag"));
      const bool narrow = kind == ScalarKind::ComplexF32;
      scalar.real = narrow ? static_cast<double>(f64_to_f32(real)) : real;
      scalar.imag = narrow ? static_cast<double>(f64_to_f32(imag)) : imag;
      break;
    }
  }
  return scalar;
}

// A Python int beyond 64 bits as a scalar that says so, with its nearest f64
// (rounded to nearest by the interpreter; an infinity past the f64 range) and
// the side of it the int lies on, by the interpreter's exact comparison.
PyResult<ScalarArg> wide_int_scalar(PyObject* object, const ArrayParams& params) {
  int overflow = 0;
  // Called for the sign of the overflow alone. The object has to be an int outside 64 bits, as a
  // zero overflow would be taken for a positive one.
  PyLong_AsLongLongAndOverflow(object, &overflow);
  if (PyErr_Occurred()) return fetched();
  const bool negative = overflow < 0;
  ScalarArg scalar =
      new_scalar(params, negative ? NumberClass::Signed : NumberClass::Unsigned, WIDTH_UNKNOWN);
  scalar.beyond_64_bits = negative ? -1 : 1;
  scalar.real = PyLong_AsDouble(object);
  if (scalar.real == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return fetched();
    PyErr_Clear();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    scalar.real = negative ? -kInf : kInf;
    // The int lies inside the infinity on either side: above -inf gives 1, below +inf gives -1.
    scalar.real_error = negative ? 1 : -1;
    return scalar;
  }
  Ref nearest = Ref::steal(PyFloat_FromDouble(scalar.real));
  if (!nearest) return fetched();
  // 2^64 + 1 has 2^64 as its nearest f64 and lies above it, so real_error is 1; 2^65 - 1 rounds up
  // to 2^65 and gives -1. When the f64 is exact, neither test holds and the field keeps its
  // default.
  for (const auto& [relation, sign] : {std::pair{Py_LT, -1}, std::pair{Py_GT, 1}}) {
    const int holds = PyObject_RichCompareBool(object, nearest.get(), relation);
    if (holds < 0) return fetched();
    if (holds == 1) scalar.real_error = static_cast<int8_t>(sign);
  }
  return scalar;
}

// A NumPy array of native byte order with the same values: the array itself
// when it already is, else a converted copy (non-native data is never read
// as native values).
PyResult<Ref> in_native_order(Ref array) {
  PyArray_Descr* descr = PyArray_DESCR(as_ndarray(array.get()));
  if (descr_is_native(descr)) return array;
  // PyArray_DESCR lends its reference, while the new descriptor is owned and PyArray_CastToType
  // takes it over, so nothing is left to release here.
  PyArray_Descr* native = PyArray_DescrNewByteorder(descr, NPY_NATIVE);
  if (native == nullptr) return fetched();
  return check(PyArray_CastToType(as_ndarray(array.get()), native, 0));
}

// The value in the element type `T` of the scalar's kind. Narrowing an
// integer keeps the low bits, taken in unsigned arithmetic.
template <class T>
T scalar_value(const ScalarArg& s) {
  if constexpr (std::is_same_v<T, bool>) {
    return s.bool_value;
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return static_cast<T>(s.uint_value);
  } else if constexpr (std::is_integral_v<T>) {
    using U = std::make_unsigned_t<T>;
    // Going through unsigned types makes the narrowing modular: 300 as i8 keeps the low byte 0x2C
    // and gives 44, and -1 stays -1.
    return std::bit_cast<T>(static_cast<U>(static_cast<uint64_t>(s.int_value)));
  } else if constexpr (std::is_same_v<T, f16>) {
    return f16::from_float(f64_to_f32(s.real));
  } else if constexpr (std::is_same_v<T, float>) {
    return f64_to_f32(s.real);
  } else if constexpr (std::is_same_v<T, double>) {
    return s.real;
  } else if constexpr (std::is_same_v<T, c64>) {
    return c64{f64_to_f32(s.real), f64_to_f32(s.imag)};
  } else {
    static_assert(std::is_same_v<T, c128>);
    return c128{s.real, s.imag};
  }
}

PyResult<ArrayRef> scalar_to_storage(ScalarArg s) {
  const std::optional<ScalarKind> kind = scalar_kind_for(s.number_class, s.width);
  if (!kind) panic("internal error: entered unreachable code");
  return visit_scalar_kind(*kind, [&]<class T>(std::type_identity<T>) -> PyResult<ArrayRef> {
    VOQ_TRY(auto storage, from_core(Scalar<scalar_kind_of<T>>::create(
                              scalar_value<T>(s), s.shape.span(), std::move(s.params))));
    return new_array(std::move(storage));
  });
}

}  // namespace

void scalar_element_bytes(const ScalarArg& scalar, std::byte* out) {
  const std::optional<ScalarKind> kind = scalar_kind_for(scalar.number_class, scalar.width);
  if (!kind) panic("internal error: entered unreachable code");
  visit_scalar_kind(*kind, [&]<class T>(std::type_identity<T>) {
    const T value = scalar_value<T>(scalar);
    // memcpy asks no alignment of the target, but the caller has to provide the element's full
    // size, 16 bytes for a c128.
    std::memcpy(out, &value, sizeof(T));
  });
}

OperandClass scalar_kind_class(ScalarKind kind) {
  const ScalarKindInfo& info = scalar_kind_info(kind);
  // A bool has one width only; NumPy's bool scalar is as unsized as Python's.
  const uint8_t width = kind == ScalarKind::Bool ? WIDTH_UNKNOWN : info.width_code;
  return {static_cast<uint8_t>(info.number_class), width};
}

PyResult<Operand> operand_from_object(PyObject* object, const ArrayParams& params,
                                      bool scalar_only, WideInts wide_ints) {
  // With scalar_only an Array is not taken here and ends in the TypeError below.
  if (!scalar_only && is_array(object)) return ArrayArg{Ref::borrow(object)};

  VOQ_TRY(const NumpyRefs* refs, numpy_module_refs());
  // NumPy scalars are told apart first because np.float64 is a subclass of Python's float and
  // np.complex128 of complex; the checks below would take them as unsized and lose their width.
  const int numpy_scalar = PyObject_IsInstance(object, refs->generic);
  if (numpy_scalar < 0) return fetched();

  if (numpy_scalar == 0) {
    // bool is a subclass of int, so it has to be tested before PyLong_Check.
    if (Py_IS_TYPE(object, &PyBool_Type)) {
      ScalarArg scalar = new_scalar(params, NumberClass::Bool, WIDTH_UNKNOWN);
      scalar.bool_value = object == Py_True;
      return scalar;
    }
    if (PyLong_Check(object)) {
      // The signed form is tried first, so 5 and 2^63 - 1 are Signed, while 2^63 overflows it and
      // becomes Unsigned. An int below -2^63 or above 2^64 - 1 fails both reads and is refused or
      // kept as a wide scalar, as wide_ints says.
      long long signed_value = PyLong_AsLongLong(object);
      if (!(signed_value == -1 && PyErr_Occurred())) {
        ScalarArg scalar = new_scalar(params, NumberClass::Signed, WIDTH_UNKNOWN);
        scalar.int_value = signed_value;
        return scalar;
      }
      PyErr_Clear();
      unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(object);
      if (unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        if (wide_ints == WideInts::Refuse) {
          return raise(PyExc_OverflowError, "Integer value is too large to fit in 64 bits");
        }
        return wide_int_scalar(object, params);
      }
      ScalarArg scalar = new_scalar(params, NumberClass::Unsigned, WIDTH_UNKNOWN);
      scalar.uint_value = unsigned_value;
      return scalar;
    }
    if (PyFloat_Check(object)) {
      VOQ_TRY(double value, float_value(object));
      ScalarArg scalar = new_scalar(params, NumberClass::Float, WIDTH_UNKNOWN);
      scalar.real = value;
      return scalar;
    }
    if (PyComplex_Check(object)) {
      Py_complex value = PyComplex_AsCComplex(object);
      if (value.real == -1.0 && PyErr_Occurred()) return fetched();
      ScalarArg scalar = new_scalar(params, NumberClass::Complex, WIDTH_UNKNOWN);
      scalar.real = value.real;
      scalar.imag = value.imag;
      return scalar;
    }
    if (scalar_only) return raise(PyExc_TypeError, "expected a scalar value");
  }

  // The array road: NumPy arrays as they are, anything else through asarray.
  Ref array;
  if (PyArray_Check(object)) {
    array = Ref::borrow(object);
  } else {
    array = Ref::steal(PyObject_CallOneArg(refs->asarray, object));
    if (!array) return fetched();
    if (!PyArray_Check(array.get())) {
      return raise(PyExc_TypeError, format("'{}' object is not an instance of '{}'",
                                           type_name(array.get()), "ndarray"));
    }
  }

  VOQ_TRY(Dtype dtype, dtype_from_numpy(PyArray_DESCR(as_ndarray(array.get()))));

  const int ndim = PyArray_NDIM(as_ndarray(array.get()));
  // A 0-d array or NumPy scalar of a plain dtype becomes a ScalarArg, so it keeps its width but
  // needs no storage yet. A 0-d array of a struct dtype goes on as an array.
  if (ndim == 0 && dtype.is_canonical_scalar()) {
    VOQ_TRY(ScalarArg scalar, scalar_from_item(array.get(), dtype.scalar(), params));
    return scalar;
  }
  // Checked before the loop below fills shape and strides, which have room for NDIM_MAX entries.
  if (ndim > static_cast<int>(NDIM_MAX)) {
    return raise(PyExc_ValueError, format("Number of dimensions {} exceeds the maximum "
                                          "supported {}",
                                          ndim, NDIM_MAX));
  }
  {
    // Strides are later cast to uint64_t, where a negative one, as in a[::-1], would turn into a
    // huge step.
    const npy_intp* strides = PyArray_STRIDES(as_ndarray(array.get()));
    for (int d = 0; d < ndim; ++d) {
      if (strides[d] < 0) return raise(PyExc_ValueError, "Negative strides are not supported");
    }
  }

  VOQ_TRY(Ref native, in_native_order(std::move(array)));
  // Shape, strides and data are read from this array and not the one passed in, since a converted
  // copy has a layout and memory of its own.
  PyArrayObject* nd = as_ndarray(native.get());
  Dims shape;
  InlineVec<uint64_t, NDIM_MAX> strides;
  for (int d = 0; d < ndim; ++d) {
    shape.push_back(static_cast<uint64_t>(PyArray_DIM(nd, d)));
    strides.push_back(static_cast<uint64_t>(PyArray_STRIDE(nd, d)));
  }
  const auto* data = static_cast<const std::byte*>(PyArray_DATA(nd));
  // The storage owns the array reference from here on, failure included.
  ExternalRef owner(native.release(), &release_numpy_array);
  VOQ_TRY(Plain plain, from_core(Plain::create(std::move(owner), data, shape.span(),
                                               strides.span(), std::move(dtype), params)));
  return HandleArg{new_array(std::move(plain))};
}

OperandClass classify_operand(const Operand& operand) {
  if (const auto* scalar = std::get_if<ScalarArg>(&operand)) {
    return {static_cast<uint8_t>(scalar->number_class), scalar->width};
  }
  const Dtype& dtype =
      std::holds_alternative<ArrayArg>(operand)
          ? array_value(std::get<ArrayArg>(operand).object.get()).array.meta().dtype
          : std::get<HandleArg>(operand).array.meta().dtype;
  // This class makes scan_classes give up, so find_entry finds no entry for a struct or sub-array
  // operand.
  if (!dtype.is_canonical_scalar()) return {CLASS_NOT_PLAIN, WIDTH_UNKNOWN};
  OperandClass cls = scalar_kind_class(dtype.scalar());
  // A bool array has the one bool width.
  if (dtype.scalar() == ScalarKind::Bool) cls.width = 0;
  return cls;
}

PyResult<ArrayRef> operand_to_storage(Operand operand) {
  // An Array operand's handle is copied, as the Python object keeps its own; a plain handle is
  // moved out.
  if (auto* arg = std::get_if<ArrayArg>(&operand)) return array_value(arg->object.get()).array;
  if (auto* handle = std::get_if<HandleArg>(&operand)) return std::move(handle->array);
  return scalar_to_storage(std::move(std::get<ScalarArg>(operand)));
}

PyResult<Ref> operand_into_array_object(Operand operand) {
  // An Array comes back as the same Python object, so its identity survives when an operation
  // leaves it unchanged.
  if (auto* arg = std::get_if<ArrayArg>(&operand)) return std::move(arg->object);
  VOQ_TRY(ArrayRef handle, operand_to_storage(std::move(operand)));
  return wrap_array(std::move(handle));
}

PyResult<ArrayRef> array_from_object(PyObject* object) {
  // No dispatch table is involved: an unsized Python scalar goes straight to scalar_to_storage,
  // where scalar_kind_for picks its dtype from the class and the unknown width.
  VOQ_TRY(Operand operand, operand_from_object(object, ArrayParams{}, false));
  return operand_to_storage(std::move(operand));
}

}  // namespace voq::py
