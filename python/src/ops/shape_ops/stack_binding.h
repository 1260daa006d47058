// The module functions `stack` and `concatenate`: a sequence of array-likes
// joined along a new or an existing dimension.
#pragma once

#include "util/py.h"

#include <cstdint>
#include <span>

#include "util/call.h"

namespace voq::py {

// `arrays` are Python `Array` objects (at least one, of one dimension count);
// `dim` counts from the end when negative. A single input is returned itself
// by `concatenate` and becomes an extent-1 dimension by `stack`.
PyResult<Ref> stack_impl(std::span<const Ref> arrays, int32_t dim);
PyResult<Ref> concatenate_impl(std::span<const Ref> arrays, int32_t dim);

// stack(arrays, dim=0) and concatenate(arrays, dim=0)
PyResult<Ref> bind_stack(const BoundArgs& args);
PyResult<Ref> bind_concatenate(const BoundArgs& args);

}  // namespace voq::py
