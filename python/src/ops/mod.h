// The cast of an array handle to a target dtype.
#pragma once

#include "util/py.h"

#include "array.h"
#include "dtype.h"

namespace voq::py {

// The handle itself when its dtype equals `target`; otherwise a lazy cast
// view, or TypeError "Unsupported cast from {} to {}" for a pair that has
// none. The handle is consumed.
PyResult<ArrayRef> cast_dispatch(ArrayRef array, const Dtype& target);

}  // namespace voq::py
