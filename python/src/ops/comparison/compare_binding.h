// The comparisons at the surface (`less`, `less_equal`, `greater`,
// `greater_equal`, `equal`, `not_equal`, the rich comparison of `Array`) and
// `isclose`. Each converts and broadcasts its two operands and lets the
// dispatch driver pick the common dtype and build the bool node.
#pragma once

#include "util/py.h"

#include "array.h"
#include "ops/common/operand.h"
#include "util/call.h"

namespace voq::py {

PyResult<ArrayRef> op_less(Operand a, Operand b);
PyResult<ArrayRef> op_less_equal(Operand a, Operand b);
PyResult<ArrayRef> op_greater(Operand a, Operand b);
PyResult<ArrayRef> op_greater_equal(Operand a, Operand b);
PyResult<ArrayRef> op_equal(Operand a, Operand b);
PyResult<ArrayRef> op_not_equal(Operand a, Operand b);

// The module functions `less` ... `not_equal`, by the interpreter's code of
// each (Py_LT ...): as the rich comparison `a op b`, with `a` not
// necessarily an `Array`. A Python int of any size is taken; two beyond 64
// bits compare as the interpreter compares them, into a 0-d bool.
template <int PythonOp>
PyResult<Ref> bind_comparison(const BoundArgs& args);

// isclose(a, b, rtol, atol): both tolerances must be scalars (TypeError
// "expected a scalar value"), taken before the operands are looked at; the
// entry's dtype decides how they are rounded.
PyResult<Ref> bind_isclose(const BoundArgs& args);

// The rich comparison slot: (self, other) in that order for every code, so a
// reflected `3 < x` arrives as `x > 3`. Never NotImplemented: `other` is
// converted like any operand (a Python int of any size included) and a
// failure is raised.
PyObject* array_slot_richcompare(PyObject* self, PyObject* other, int op);

}  // namespace voq::py
