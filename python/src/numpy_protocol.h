// NumPy's interoperability hooks on `Array`. They sit outside the member
// tables: NumPy looks them up by name, they are not part of the documented
// surface (nor of its stub records).
#pragma once

#include "util/py.h"

namespace voq::py {

// Puts into the class's dictionary:
// - `__array_ufunc__ = None`: NumPy then returns NotImplemented from an
//   `ndarray` (or NumPy scalar) operator whose other operand is an `Array`,
//   so Python calls the `Array`'s reflected slot (`x + a` is `add(x, a)`),
//   instead of broadcasting the `Array` as one object element; a ufunc
//   called directly on an `Array` raises NumPy's TypeError.
// - `__array__(dtype=None, copy=None)`: the conversion protocol of
//   `numpy.asarray` and `numpy.array`, which reads the whole array.
PyStatus add_numpy_protocol(PyTypeObject* type);

}  // namespace voq::py
