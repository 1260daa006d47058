// The lazy cast: an array of one scalar kind presented as another, converted
// element by element by the pair's cast kernels when a region is read.
#pragma once

#include <string_view>

#include "array.h"
#include "dtype.h"
#include "error.h"
#include "ops/elementwise/op_storage.h"

namespace voq {

// A cast node over a source of kind S: a one-input elementwise node named
// "Cast" whose output dtype is the target kind's and whose kernels are the
// pair's. Source and target are fixed when the node is built.
template <ScalarKind S>
using Cast = UnaryOpStorage<S>;

inline constexpr std::string_view CAST_NAME = "Cast";

// `input` (taken over) as `target`: the same handle when the dtypes are
// equal (no node is built); a new cast node for a pair of different plain
// scalar dtypes that the conversion matrix accepts; otherwise the
// UnsupportedDtype error "Unsupported cast from {} to {}" (source, then
// target, in display form), with the input released. Nothing is read.
// The Python surface raises this error as TypeError.
Result<ArrayRef> cast_array(ArrayRef input, const Dtype& target);

}  // namespace voq
