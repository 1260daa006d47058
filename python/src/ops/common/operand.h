// Python arguments as operands: an `Array`, an array handle made here (a
// NumPy array or array-like wrapped without copying) or a scalar value that
// keeps its class and, when it came from NumPy, its width.
#pragma once

#include "util/py.h"

#include <cstdint>
#include <variant>

#include "array.h"
#include "dimension.h"
#include "storage/params.h"

namespace voq::py {

enum class ScalarClass : uint8_t { Bool = 0, UInt = 1, Int = 2, Float = 3, Complex = 4 };

// Size rank: log2 of a component's byte width (0 = 8-bit ... 3 = 64-bit);
// Python scalars (and NumPy's bool scalar) have none.
inline constexpr uint8_t RANK_UNKNOWN = 0xFF;
inline constexpr uint8_t CLASS_NOT_PLAIN = 0xFF;

struct ArrayArg {
  Ref object;  // a Python `Array`
};

struct HandleArg {
  ArrayRef array;
};

struct ScalarArg {
  ArrayParams params;  // the params of the Scalar storage built from it
  ScalarClass scalar_class = ScalarClass::Bool;
  bool bool_value = false;
  uint64_t uint_value = 0;  // UInt
  int64_t int_value = 0;    // Int
  double real = 0.0;        // Float, and the real part of Complex
  double imag = 0.0;        // Complex
  Dims shape;               // 0-d until broadcasting sets it
  uint8_t rank = RANK_UNKNOWN;
};

using Operand = std::variant<ArrayArg, HandleArg, ScalarArg>;

struct OperandClass {
  uint8_t scalar_class;  // a ScalarClass code or CLASS_NOT_PLAIN
  uint8_t rank;
};

// Converts one argument. `params` go to the storages made here; with
// `scalar_only` anything but a Python or NumPy scalar is a TypeError.
PyResult<Operand> operand_from_object(PyObject* object, const ArrayParams& params,
                                      bool scalar_only);

OperandClass classify_operand(const Operand& operand);

// The operand as an array handle (a Scalar storage for a scalar).
PyResult<ArrayRef> operand_to_storage(Operand operand);

// The operand as a Python `Array`: an `Array` argument is returned itself.
PyResult<Ref> operand_into_array_object(Operand operand);

// Any array-like argument as a handle, with empty params.
PyResult<ArrayRef> array_from_object(PyObject* object);

// The class and rank of a plain scalar dtype's kind.
OperandClass scalar_kind_class(ScalarKind kind);

}  // namespace voq::py
