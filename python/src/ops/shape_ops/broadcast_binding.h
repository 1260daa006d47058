// `broadcast` and `Array.broadcast`.
#pragma once

#include "util/py.h"

#include <cstdint>
#include <span>

#include "util/call.h"

namespace voq::py {

// `array` (any array-like) as a view of the requested shape, which has the
// array's dimension count; -1 keeps an extent. The same `Array` object comes
// back when nothing changes.
PyResult<Ref> broadcast_impl(PyObject* array, std::span<const int64_t> shape);

// broadcast(array, shape)
PyResult<Ref> bind_broadcast(const BoundArgs& args);

}  // namespace voq::py
