// `flip` (function and `Array` method, bound by the generic dims body).
#pragma once

#include "util/py.h"

#include <cstdint>
#include <optional>
#include <span>

namespace voq::py {

// Reverses `array` along `dims` (absent: every dimension). An empty dim list
// returns the `Array` itself.
PyResult<Ref> flip_impl(PyObject* array, std::optional<std::span<const int32_t>> dims);

}  // namespace voq::py
