/*
 * Defines and fills the shared NumPy table; the macro must precede the include.
 */
#define VOQ_NUMPY_API_OWNER
#include "util/numpy.h"

namespace voq::py {

PyStatus import_numpy_api() {
  if (PyArray_ImportNumPyAPI() < 0) return fetched();
  return {};
}

}  // namespace voq::py
