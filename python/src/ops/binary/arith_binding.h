// The arithmetic operations at the surface: the bodies behind `add`,
// `subtract`, `multiply`, `divide`, `floor_divide` and `power`, their
// methods and their number slots. Each takes two converted, broadcast
// operands and lets the dispatch driver pick the dtypes and build the node.
#pragma once

#include "util/py.h"

#include "array.h"
#include "ops/common/operand.h"

namespace voq::py {

PyResult<ArrayRef> op_add(Operand a, Operand b);
PyResult<ArrayRef> op_subtract(Operand a, Operand b);
PyResult<ArrayRef> op_multiply(Operand a, Operand b);
PyResult<ArrayRef> op_divide(Operand a, Operand b);
PyResult<ArrayRef> op_floor_divide(Operand a, Operand b);
// A scalar exponent of 2 builds a `Square` of the base, of 0.5 a `Sqrt`;
// anything else a `Pow`.
PyResult<ArrayRef> op_power(Operand base, Operand exponent);

// The slot of `**` and three-argument pow(): a modulo other than None is
// NotImplementedError "modulo argument to pow() is not supported".
PyObject* array_slot_pow(PyObject* base, PyObject* exponent, PyObject* modulo);

}  // namespace voq::py
