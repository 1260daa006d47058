// Making arrays from Python data: `asarray` wraps, `compact` compresses.
#pragma once

#include "util/py.h"

#include "util/call.h"

namespace voq::py {

// compact(array, *, dtype=None, params=None)
PyResult<Ref> bind_compact(const BoundArgs& args);
// asarray(value, *, dtype=None, params=None)
PyResult<Ref> bind_asarray(const BoundArgs& args);
// cast(array, dtype): a lazy cast (the array itself, in a new `Array`, when
// the dtype is its own).
PyResult<Ref> bind_cast(const BoundArgs& args);
// dtype_sub_field(array, sub_field): one field of a struct array.
PyResult<Ref> bind_dtype_sub_field(const BoundArgs& args);
// Array.compact(*, params=None): the array in slot 0.
PyResult<Ref> bind_array_compact(const BoundArgs& args);

}  // namespace voq::py
