#include "ops/mod.h"

#include "util/text.h"

namespace voq::py {

PyResult<ArrayRef> cast_dispatch(ArrayRef array, const Dtype& target) {
  const Dtype& source = array.meta().dtype;
  if (source == target) return array;
  // The cast views arrive with the cast operations; until then every pair of
  // different dtypes is refused.
  return raise(PyExc_TypeError, format("Unsupported cast from {} to {}", source, target));
}

}  // namespace voq::py
