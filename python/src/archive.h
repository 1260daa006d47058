// Reading and writing `.voq` archives from Python: by path (the interpreter
// lock released) or through any seekable file-like object.
#pragma once

#include "util/py.h"

#include "util/call.h"

namespace voq::py {

PyResult<Ref> bind_read_array(PyObject* module, const BoundArgs& args);
PyResult<Ref> bind_write_array(PyObject* module, const BoundArgs& args);
PyResult<Ref> bind_array_write_to(PyObject* self, const BoundArgs& args);

}  // namespace voq::py
