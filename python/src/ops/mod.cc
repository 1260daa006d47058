#include "ops/mod.h"

#include "ops/cast/cast_storage.h"

namespace voq::py {

PyResult<ArrayRef> cast_dispatch(ArrayRef array, const Dtype& target) {
  Result<ArrayRef> cast = cast_array(std::move(array), target);
  // The only refusal is a pair without a cast: a TypeError at the surface.
  if (!cast) return raise(PyExc_TypeError, cast.error().message());
  return std::move(cast).value();
}

}  // namespace voq::py
