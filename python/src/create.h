// Making arrays from Python data: `asarray` wraps, `compact` compresses.
#pragma once

#include "util/py.h"

#include "util/call.h"

namespace voq::py {

// compact(array, *, dtype=None, params=None)
PyResult<Ref> bind_compact(const BoundArgs& args);
// asarray(value, *, dtype=None, params=None)
PyResult<Ref> bind_asarray(const BoundArgs& args);
// Array.compact(*, params=None): the array in slot 0.
PyResult<Ref> bind_array_compact(const BoundArgs& args);

}  // namespace voq::py
