// The bindings of `repeat` and `Array.repeat`, and the steps `tile` shares
// with them.
#pragma once

#include "util/py.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "array.h"
#include "ops/shape_ops/roll_binding.h"
#include "ops/shape_ops/view_binding.h"
#include "util/call.h"

namespace voq::py {

// Repeats each element of `array` `repeats` times along `dim` (resolved by
// the single-dim rule); 1 repeat returns the `Array` itself.
PyResult<Ref> repeat_impl(PyObject* array, uint64_t repeats, std::optional<int32_t> dim);

PyResult<Ref> bind_repeat(PyObject* module, const BoundArgs& args);
PyResult<Ref> bind_array_repeat(PyObject* self, const BoundArgs& args);

// The binding steps of a view that multiplies one extent by `repeats`: the
// array argument, the single-dim rule, the `Array` itself for 1 repeat,
// then the view built by `storage_new` (its error raised as RuntimeError).
template <class S>
PyResult<Ref> multiplied_extent_impl(PyObject* array, uint64_t repeats, std::optional<int32_t> dim,
                                     Result<S> (*storage_new)(ArrayRef, uint64_t, uint64_t),
                                     ArrayRef (*new_array_of)(S)) {
  PyResult<Ref> object = view_input_array(array);
  if (!object) return object;
  ArrayValue& value = array_value(object->get());
  PyResult<uint64_t> d = resolve_single_dim(dim, value.array.meta().shape.size());
  if (!d) return std::unexpected(std::move(d).error());
  if (repeats == 1) return object;

  PyResult<S> view = from_core(storage_new(value.array, repeats, *d));
  if (!view) return std::unexpected(std::move(view).error());
  return wrap_view(value, std::move(view).value(), new_array_of);
}

// Converts `repeats` and the optional `dim` (in that order, each failure
// noted with its name) and calls `impl`.
PyResult<Ref> multiplied_extent_call(PyResult<Ref> (*impl)(PyObject*, uint64_t,
                                                           std::optional<int32_t>),
                                     PyObject* array, PyObject* repeats, PyObject* dim);

}  // namespace voq::py
