// Making arrays from Python data: `asarray` wraps, `compact` compresses.
#pragma once

#include "util/py.h"

#include "util/call.h"

namespace voq::py {

PyResult<Ref> bind_compact(PyObject* module, const BoundArgs& args);
PyResult<Ref> bind_asarray(PyObject* module, const BoundArgs& args);
PyResult<Ref> bind_array_compact(PyObject* self, const BoundArgs& args);

}  // namespace voq::py
