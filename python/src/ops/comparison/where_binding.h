// where(condition, x, y): the lazy selection of x or y by a bool condition.
#pragma once

#include "util/py.h"

#include "util/call.h"

namespace voq::py {

// The three arguments converted (condition, x, y) and broadcast together;
// the condition must be exactly bool, x and y one dtype (never promoted).
// The result keeps the NumPy dtype object of x.
PyResult<Ref> bind_where(const BoundArgs& args);

}  // namespace voq::py
