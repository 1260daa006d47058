// NumPy's C interface, shared by every source of the module through one API
// table fetched from NumPy's capsule when the module is imported.
#pragma once

#include "util/py.h"

#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL voq_numpy_array_api
#ifndef VOQ_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace voq::py {

// Fetches NumPy's API table once per process (later calls return at once).
PyStatus import_numpy_api();

inline PyArrayObject* as_ndarray(PyObject* object) {
  return reinterpret_cast<PyArrayObject*>(object);
}
inline PyObject* as_object(PyArray_Descr* descr) {
  return reinterpret_cast<PyObject*>(descr);
}

}  // namespace voq::py
