#include "create.h"

#include <utility>

#include "array_object.h"
#include "compaction.h"
#include "numpy_dtype.h"
#include "ops/common/operand.h"
#include "ops/cast/sub_dtype.h"
#include "ops/mod.h"
#include "params.h"
#include "storage/compact.h"

namespace voq::py {

namespace {

// Only a value that is not a dictionary is an argument failure (with the
// note); the parser's own errors are raised as they are, as for the archive
// bindings.
PyResult<ArrayParams> params_from_argument(PyObject* value) {
  VOQ_TRY(auto* dict, params_argument(value));
  return parse_array_params(dict);
}

// The `dtype` argument as a `Dtype` (NumPy's own conversion, then ours).
PyResult<Dtype> dtype_argument(PyObject* value) {
  VOQ_TRY(Ref descr, dtype_like_to_descr(value));
  return dtype_from_numpy(reinterpret_cast<PyArray_Descr*>(descr.get()));
}

// `value` as a Python `Array` (itself when it is one), cast to `dtype` when
// one is given; a cast result is always a new `Array`.
PyResult<Ref> array_argument(PyObject* value, PyObject* dtype, const ArrayParams& params) {
  VOQ_TRY(Operand operand, operand_from_object(value, params, false));
  PyResult<Ref> array = operand_into_array_object(std::move(operand));
  if (!array || dtype == nullptr || dtype == Py_None) return array;
  VOQ_TRY(Dtype target, dtype_argument(dtype));
  VOQ_TRY(ArrayRef cast, cast_dispatch(array_value(array->get()).array, target));
  return wrap_array(std::move(cast));
}

// Compresses the source into a new Compact storage with the interpreter lock
// released; the source's read context is borrowed for the duration.
PyResult<Compact> compact_with_gil_released(ArrayParams params, ArrayValue& source) {
  GilRelease unlocked;
  VOQ_TRY(ReadContextGuard guard, take_read_context(source));
  return from_core(compact_storage_from_array(source.array, params, guard.context()));
}

PyResult<Ref> compact_impl(PyObject* array_arg, PyObject* dtype, PyObject* params_arg) {
  VOQ_TRY(ArrayParams params, params_from_argument(params_arg));
  VOQ_TRY(Ref source, array_argument(array_arg, dtype, params));
  VOQ_TRY(Compact compact, compact_with_gil_released(std::move(params), array_value(source.get())));
  return wrap_array(new_array(std::move(compact)));
}

}  // namespace

PyResult<Ref> bind_cast(const BoundArgs& args) {
  // The array is converted before the dtype is looked at: when both are bad,
  // the array's error is the one raised.
  VOQ_TRY(Operand operand, operand_from_object(args.required(0), ArrayParams{}, false));
  VOQ_TRY(Ref array, operand_into_array_object(std::move(operand)));
  PyObject* dtype = args.required(1);
  if (dtype == Py_None) return raise(PyExc_TypeError, "dtype must be a dtype-like object, not None");
  VOQ_TRY(Dtype target, dtype_argument(dtype));
  VOQ_TRY(ArrayRef cast, cast_dispatch(array_value(array.get()).array, target));
  return wrap_array(std::move(cast));
}

PyResult<Ref> bind_dtype_sub_field(const BoundArgs& args) {
  // The name first, so that a bad name is reported even beside a bad array.
  VOQ_TRY(std::string_view name, with_argument_note("sub_field", to_str(args.required(1))));
  VOQ_TRY(ArrayRef input, array_from_object(args.required(0)));
  VOQ_TRY(ArrayRef field, from_core(sub_dtype_array(std::move(input), name)));
  return wrap_array(std::move(field));
}

PyResult<Ref> bind_compact(const BoundArgs& args) {
  return compact_impl(args.required(0), args[1], args[2]);
}

PyResult<Ref> bind_asarray(const BoundArgs& args) {
  VOQ_TRY(ArrayParams params, params_from_argument(args[2]));
  return array_argument(args.required(0), args[1], params);
}

PyResult<Ref> bind_array_compact(const BoundArgs& args) {
  return compact_impl(args.required(0), nullptr, args[1]);
}

}  // namespace voq::py
