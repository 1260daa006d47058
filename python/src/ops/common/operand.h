// Python arguments as operands: an `Array`, an array handle made here (a
// NumPy array or array-like wrapped without copying) or a scalar value that
// keeps its class and, when it came from NumPy, its width.
#pragma once

#include "util/py.h"

#include <cstdint>
#include <variant>

#include "array.h"
#include "dimension.h"
#include "scalar_type.h"
#include "storage/params.h"

namespace voq::py {

// The number class of an operand whose dtype is not a plain scalar one
// (struct, sub-array, another itemsize or alignment): no operation takes it.
inline constexpr uint8_t CLASS_NOT_PLAIN = 0xFF;

struct ArrayArg {
  Ref object;  // a Python `Array`
};

struct HandleArg {
  ArrayRef array;
};

struct ScalarArg {
  ArrayParams params;  // the params of the Scalar storage built from it
  NumberClass number_class = NumberClass::Bool;
  bool bool_value = false;
  uint64_t uint_value = 0;  // Unsigned
  int64_t int_value = 0;    // Signed
  double real = 0.0;        // Float, the real part of Complex, and a wide int's nearest f64
  double imag = 0.0;        // Complex
  Dims shape;               // 0-d until broadcasting sets it
  // The width code of the NumPy scalar type it came from; a Python scalar
  // (and NumPy's bool scalar) has none.
  uint8_t width = WIDTH_UNKNOWN;
  // A Python int beyond 64 bits (only where `operand_from_object` is asked to
  // keep one): +1 above the u64 range, -1 below the i64 range, 0 for every
  // other scalar. Such an int is Unsigned or Signed by its sign, with
  // `uint_value`/`int_value` unset, its value rounded to the nearest f64 (an
  // infinity beyond the f64 range) in `real`, and the sign of its exact
  // value minus `real` in `real_error`.
  int8_t beyond_64_bits = 0;
  int8_t real_error = 0;
};

using Operand = std::variant<ArrayArg, HandleArg, ScalarArg>;

struct OperandClass {
  uint8_t number_class;  // a NumberClass code or CLASS_NOT_PLAIN
  uint8_t width;         // a width code or WIDTH_UNKNOWN
};

// What a Python int beyond 64 bits becomes: the OverflowError "Integer value
// is too large to fit in 64 bits", or a scalar that says so
// (`ScalarArg::beyond_64_bits`), for the operations that give it an answer
// (the comparisons).
enum class WideInts : uint8_t { Refuse, Keep };

// Converts one argument. `params` go to the storages made here; with
// `scalar_only` anything but a Python or NumPy scalar is a TypeError.
PyResult<Operand> operand_from_object(PyObject* object, const ArrayParams& params,
                                      bool scalar_only, WideInts wide_ints = WideInts::Refuse);

// The operand as an array handle (a Scalar storage for a scalar).
PyResult<ArrayRef> operand_to_storage(Operand operand);

// The operand as a Python `Array`: an `Array` argument is returned itself.
PyResult<Ref> operand_into_array_object(Operand operand);

// Any array-like argument as a handle, with empty params.
PyResult<ArrayRef> array_from_object(PyObject* object);

// Writes the scalar's value as one element of the plain scalar dtype of its
// own class and width (as `operand_to_typed` leaves it) into `out`, which
// holds at least that dtype's item size (a bool as the byte 0 or 1).
void scalar_element_bytes(const ScalarArg& scalar, std::byte* out);

// The number class and width the dispatch scan tests: a scalar's own, an
// array's from its dtype (CLASS_NOT_PLAIN for any dtype but a plain scalar
// one).
OperandClass classify_operand(const Operand& operand);

// The number class and width of a plain scalar dtype's kind.
OperandClass scalar_kind_class(ScalarKind kind);

}  // namespace voq::py
