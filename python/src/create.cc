#include "create.h"

#include <utility>

#include "array_object.h"
#include "compaction.h"
#include "numpy_dtype.h"
#include "ops/common/operand.h"
#include "ops/mod.h"
#include "params.h"
#include "storage/compact.h"

namespace voq::py {

namespace {

// Only a value that is not a dictionary is an argument failure (with the
// note); the parser's own errors are raised as they are, as for the archive
// bindings.
PyResult<ArrayParams> params_from_argument(PyObject* value) {
  PyResult<PyObject*> dict = params_argument(value);
  if (!dict) return std::unexpected(std::move(dict).error());
  return parse_array_params(*dict);
}

// The `dtype` argument as a `Dtype` (NumPy's own conversion, then ours).
PyResult<Dtype> dtype_argument(PyObject* value) {
  PyResult<Ref> descr = dtype_like_to_descr(value);
  if (!descr) return std::unexpected(std::move(descr).error());
  return dtype_from_numpy(reinterpret_cast<PyArray_Descr*>(descr->get()));
}

// `value` as a Python `Array` (itself when it is one), cast to `dtype` when
// one is given; a cast result is always a new `Array`.
PyResult<Ref> array_argument(PyObject* value, PyObject* dtype, const ArrayParams& params) {
  PyResult<Operand> operand = operand_from_object(value, params, false);
  if (!operand) return std::unexpected(std::move(operand).error());
  PyResult<Ref> array = operand_into_array_object(std::move(operand).value());
  if (!array || dtype == nullptr || dtype == Py_None) return array;
  PyResult<Dtype> target = dtype_argument(dtype);
  if (!target) return std::unexpected(std::move(target).error());
  PyResult<ArrayRef> cast = cast_dispatch(array_value(array->get()).array, *target);
  if (!cast) return std::unexpected(std::move(cast).error());
  return wrap_array(std::move(cast).value());
}

// Compresses the source into a new Compact storage with the interpreter lock
// released; the source's read context is borrowed for the duration.
PyResult<Compact> compact_with_gil_released(ArrayParams params, ArrayValue& source) {
  GilRelease unlocked;
  PyResult<ReadContextGuard> guard = take_read_context(source);
  if (!guard) return std::unexpected(std::move(guard).error());
  Result<Compact> compact = compact_storage_from_array(source.array, params, guard->context());
  if (!compact) return std::unexpected(error_to_exception(compact.error()));
  return std::move(compact).value();
}

PyResult<Ref> compact_impl(PyObject* array_arg, PyObject* dtype, PyObject* params_arg) {
  PyResult<ArrayParams> params = params_from_argument(params_arg);
  if (!params) return std::unexpected(std::move(params).error());
  PyResult<Ref> source = array_argument(array_arg, dtype, *params);
  if (!source) return source;
  PyResult<Compact> compact =
      compact_with_gil_released(std::move(params).value(), array_value(source->get()));
  if (!compact) return std::unexpected(std::move(compact).error());
  return wrap_array(new_array(std::move(compact).value()));
}

}  // namespace

PyResult<Ref> bind_compact(PyObject*, const BoundArgs& args) {
  return compact_impl(args.required(0), args[1], args[2]);
}

PyResult<Ref> bind_asarray(PyObject*, const BoundArgs& args) {
  PyResult<ArrayParams> params = params_from_argument(args[2]);
  if (!params) return std::unexpected(std::move(params).error());
  return array_argument(args.required(0), args[1], *params);
}

PyResult<Ref> bind_array_compact(PyObject* self, const BoundArgs& args) {
  return compact_impl(self, nullptr, args[0]);
}

}  // namespace voq::py
