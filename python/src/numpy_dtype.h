// Conversion between the library's `Dtype` and NumPy's dtype descriptors, and
// the few `numpy` module objects the module needs.
#pragma once

#include "util/numpy.h"

#include <cstdint>
#include <span>

#include "dtype.h"
#include "util/call.h"

namespace voq::py {

// The accepted NumPy dtypes: the 14 scalar kinds (whatever alignment the
// descriptor states, the element gets its kind's own), sub-arrays of at most
// 4 dims and structured dtypes in the packed or aligned layout. Every other
// descriptor is a ValueError. Byte order is not examined here: callers that
// wrap data check `descr_is_native` first.
PyResult<Dtype> dtype_from_numpy(PyArray_Descr* descr);

// True when every element of the descriptor (fields and sub-array bases
// included) is in native byte order or has none.
bool descr_is_native(PyArray_Descr* descr);

// A new NumPy descriptor of `dtype` (native byte order). Struct dtypes keep
// their names, offsets and itemsize, and aligned ones NumPy's aligned flag.
PyResult<Ref> dtype_to_numpy(const Dtype& dtype);

// Anything numpy.dtype() accepts, as a descriptor; None is a TypeError.
PyResult<Ref> dtype_like_to_descr(PyObject* object);

// An uninitialised C-ordered array; takes over the reference of `descr`.
PyResult<Ref> numpy_array_empty(Ref descr, std::span<const uint64_t> shape);
// An uninitialised array of `shape` whose memory runs along `order` (outermost
// dimension first; empty or identity means C order).
PyResult<Ref> numpy_array_empty_ordered(Ref descr, std::span<const uint64_t> shape,
                                        std::span<const uint8_t> order);

// numpy.generic, numpy.asarray and numpy.dtype, looked up once and kept for
// the life of the process (a failed lookup is retried by the next caller).
struct NumpyRefs {
  PyObject* generic;
  PyObject* asarray;
  PyObject* dtype;
};
PyResult<const NumpyRefs*> numpy_module_refs();

}  // namespace voq::py
