// The bindings of `flip` and `Array.flip`.
#pragma once

#include "util/py.h"

#include <cstdint>
#include <optional>
#include <span>

#include "util/call.h"

namespace voq::py {

// Reverses `array` along `dims` (absent: every dimension). An empty dim list
// returns the `Array` itself.
PyResult<Ref> flip_impl(PyObject* array, std::optional<std::span<const int32_t>> dims);

PyResult<Ref> bind_flip(PyObject* module, const BoundArgs& args);
PyResult<Ref> bind_array_flip(PyObject* self, const BoundArgs& args);

}  // namespace voq::py
