// The bindings of the one-operand operations: each converts its argument,
// takes the first entry of its dispatch table that accepts the operand's
// dtype (promoting through a lazy cast where the table allows) and builds
// the operation's node. `log` with a base and `clamp` carry their extra
// arguments to the node.
#pragma once

#include "util/py.h"

#include <cstdint>

#include "array.h"
#include "util/call.h"

namespace voq::py {

// The operations bound here, one per dispatch table.
enum class UnaryBinding : uint8_t {
  Cos,
  Exp,
  Sin,
  Tan,
  Acos,
  Asin,
  Atan,
  Ceil,
  Floor,
  Round,
  IsNan,
  IsFinite,
  IsInfinite,
  Sign,
  Absolute,
  Negative,
  BitwiseNot,
  LogicalNot,
  CountOnes,
  CountZeros,
  LeadingZeros,
  TrailingZeros,
  SwapBytes,
  ReverseBits,
  Real,
  Imag,
  Sqrt,
  Square,
};

// The operation on the Python object `array` (any array-like or scalar).
PyResult<ArrayRef> unary_impl(UnaryBinding op, PyObject* array);

template <UnaryBinding Op>
PyResult<ArrayRef> unary_impl_of(PyObject* array) {
  return unary_impl(Op, array);
}

// `log(array, base=None)`: the base is converted first.
PyResult<Ref> bind_log(const BoundArgs& args);

// `clamp(array, min=None, max=None)`.
PyResult<Ref> bind_clamp(const BoundArgs& args);

// The unary slots of `Array`: `-a`, `abs(a)`, `~a`.
PyObject* array_slot_negative(PyObject* self);
PyObject* array_slot_absolute(PyObject* self);
PyObject* array_slot_invert(PyObject* self);

}  // namespace voq::py
