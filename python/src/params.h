// The `params` dictionary of compact, asarray and the archive bindings.
#pragma once

#include "util/py.h"

#include "storage/params.h"

namespace voq::py {

// The bindings' check of the `params` argument: a dict (or subclass), None or
// absent; anything else is a TypeError noted with 'params'.
PyResult<PyObject*> params_argument(PyObject* value);

// Parses the dictionary (null or None: every field unset). All type
// conversions run first, in key order, then the unknown-key check, then the
// value checks; the first failure is raised.
PyResult<ArrayParams> parse_array_params(PyObject* params);

}  // namespace voq::py
