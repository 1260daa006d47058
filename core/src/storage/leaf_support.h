// What the in-memory leaf storages share: the params they resolve with, and
// the bounds test of a caller's output buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "error.h"
#include "storage/buf.h"
#include "storage/params.h"

namespace voq {

// Unless the params pin dimensions themselves, an in-memory leaf pins none
// (even when a block shape is given), and without a block shape every block
// extent starts at 1. Pinned dimensions given by the caller leave both fields
// as they are.
void apply_leaf_params_defaults(ArrayParams& params, size_t ndim);

}  // namespace voq
