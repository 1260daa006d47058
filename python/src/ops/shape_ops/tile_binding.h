// The bindings of `tile` and `Array.tile`.
#pragma once

#include "util/py.h"

#include <cstdint>
#include <optional>

#include "util/call.h"

namespace voq::py {

// Repeats the whole of `array` `repeats` times along `dim` (resolved by the
// single-dim rule); 1 repeat returns the `Array` itself.
PyResult<Ref> tile_impl(PyObject* array, uint64_t repeats, std::optional<int32_t> dim);

PyResult<Ref> bind_tile(PyObject* module, const BoundArgs& args);
PyResult<Ref> bind_array_tile(PyObject* self, const BoundArgs& args);

}  // namespace voq::py
