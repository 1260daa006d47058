// The bindings of `repeat` and `Array.repeat`, and the steps `tile` shares
// with them.
#pragma once

#include "util/py.h"

#include <cstdint>
#include <optional>

#include "ops/shape_ops/roll_binding.h"
#include "util/call.h"

namespace voq::py {

// Repeats each element of `array` `repeats` times along `dim` (resolved by
// the single-dim rule); 1 repeat returns the `Array` itself.
PyResult<Ref> repeat_impl(PyObject* array, uint64_t repeats, std::optional<int32_t> dim);

PyResult<Ref> bind_repeat(PyObject* module, const BoundArgs& args);
PyResult<Ref> bind_array_repeat(PyObject* self, const BoundArgs& args);

// Converts `repeats` and the optional `dim` (in that order, each failure
// noted with its name) and calls `impl`.
PyResult<Ref> multiplied_extent_call(PyResult<Ref> (*impl)(PyObject*, uint64_t,
                                                           std::optional<int32_t>),
                                     PyObject* array, PyObject* repeats, PyObject* dim);

}  // namespace voq::py
