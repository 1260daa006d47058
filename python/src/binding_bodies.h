// The generic binding bodies: one per arity of the operations, parameterised
// by the operation. A module function is then a row of the member tables
// naming its body, and the `Array` method derived from it runs the same body
// with the array in the first argument slot.
#pragma once

#include "util/py.h"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "args/dim_args.h"
#include "array.h"
#include "array_object.h"
#include "ops/common/broadcast.h"
#include "ops/common/operand.h"
#include "storage/params.h"
#include "util/call.h"

namespace voq::py {

// What an operation returns, as the `Array` the call returns: an `Array`
// object as it is (an operation may return its input), a new array handle in
// a new `Array`.
inline PyResult<Ref> into_array_object(PyResult<Ref> result) {
  return result;
}
inline PyResult<Ref> into_array_object(PyResult<ArrayRef> result) {
  // (Tested in place rather than moved into a local first: g++ 12 takes the
  // moved-from handle's count for one that may be read uninitialised.)
  if (!result) return std::unexpected(std::move(result.error()));
  return wrap_array(std::move(*result));
}
inline PyResult<Ref> into_array_object(Result<ArrayRef> result) {
  return into_array_object(from_core(std::move(result)));
}

// A body of a getter or of a method without parameters that takes the array
// object alone.
template <PyResult<Ref> (*F)(PyObject* self)>
PyResult<Ref> on_self(const BoundArgs& args) {
  return F(args.required(0));
}

// One array: `Op(array)`, the argument handed on as given (the operation
// converts it).
template <auto Op>
PyResult<Ref> one_array_body(const BoundArgs& args) {
  return into_array_object(Op(args.required(0)));
}

// Two operands: `a`, then `b`, converted (a failure of `a` ends the call
// before `b` is looked at) and broadcast to their common shape, then
// `Op(a, b)`.
template <auto Op>
PyResult<Ref> two_operand_call(PyObject* a_object, PyObject* b_object) {
  VOQ_TRY(Operand a, operand_from_object(a_object, ArrayParams{}, false));
  VOQ_TRY(Operand b, operand_from_object(b_object, ArrayParams{}, false));
  VOQ_TRY(auto broadcast, broadcast_binary_operands(std::move(a), std::move(b)));
  return into_array_object(Op(std::move(broadcast[0]), std::move(broadcast[1])));
}

template <auto Op>
PyResult<Ref> two_operand_body(const BoundArgs& args) {
  return two_operand_call<Op>(args.required(0), args.required(1));
}

// A binary number slot: the operation on (left, right) in the expression's
// order when either is an `Array` (so `2 - a` is subtract(2, a)), else
// NotImplemented. A failing conversion of the other operand is raised, never
// turned into NotImplemented.
template <auto Op>
PyObject* binary_number_slot(PyObject* left, PyObject* right) {
  return object_trampoline([&]() -> PyResult<Ref> {
    if (!is_array(left) && !is_array(right)) return Ref::borrow(Py_NotImplemented);
    return two_operand_call<Op>(left, right);
  });
}

// The parameters after the array of an operation over dims: `dim`, then
// the keyword-only `keepdim` and `ddof` where the operation has them.
struct DimsForm {
  bool dim_optional;  // `dim=None` stands for every dim; else `dim` is required
  bool keepdim;
  bool ddof;
  bool single_dim = false;  // `dim` is one int (no tuple), handed on as given
};
inline constexpr DimsForm DIMS_REQUIRED{false, false, false};
inline constexpr DimsForm DIMS_OPTIONAL{true, false, false};
inline constexpr DimsForm DIMS_REDUCE{true, true, false};
inline constexpr DimsForm DIMS_REDUCE_DDOF{true, true, true};
inline constexpr DimsForm DIMS_ARG_REDUCE{true, true, false, true};

// An array plus dims: the arguments converted in the order of the signature
// (`dim` through `extract_dims_arg`, or as one signed 32-bit int for a single
// dim; `keepdim` a bool; `ddof` a float), each failure noted with its
// parameter's name, then the operation called with the array argument as
// given, the dims (absent when an optional `dim` is omitted or None), and
// `keepdim` and `ddof` where it takes them.
template <auto Op, DimsForm Form>
PyResult<Ref> dims_body(const BoundArgs& args) {
  std::optional<int32_t> single_dim;
  std::optional<std::vector<int32_t>> dims;
  if constexpr (Form.single_dim) {
    VOQ_TRY(single_dim, single_dim_argument(args[1]));
  } else if (!Form.dim_optional || !args.absent(1)) {
    VOQ_TRY(dims, with_argument_note("dim", extract_dims_arg(args.required(1))));
  }
  std::optional<std::span<const int32_t>> dim_span;
  if (dims) dim_span = std::span<const int32_t>(*dims);
  bool keepdim = false;
  double ddof = 0.0;
  if constexpr (Form.keepdim) {
    if (args[2] != nullptr) {
      VOQ_TRY(keepdim, with_argument_note("keepdim", to_bool(args[2])));
    }
  }
  if constexpr (Form.ddof) {
    if (args[3] != nullptr) {
      VOQ_TRY(ddof, with_argument_note("ddof", to_f64(args[3])));
    }
  }
  PyObject* array = args.required(0);
  if constexpr (Form.single_dim) {
    return into_array_object(Op(array, single_dim, keepdim));
  } else if constexpr (!Form.dim_optional) {
    return into_array_object(Op(array, *dim_span));
  } else if constexpr (Form.ddof) {
    return into_array_object(Op(array, dim_span, keepdim, ddof));
  } else if constexpr (Form.keepdim) {
    return into_array_object(Op(array, dim_span, keepdim));
  } else {
    return into_array_object(Op(array, dim_span));
  }
}

}  // namespace voq::py
