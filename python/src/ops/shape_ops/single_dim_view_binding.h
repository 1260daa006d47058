// The bindings of the views along one dimension (`roll`, `repeat`, `tile`,
// functions and `Array` methods): the array, an amount, and an optional
// single `dim` resolved by the single-dim rule.
#pragma once

#include "util/py.h"

#include "util/call.h"

namespace voq::py {

// roll(array, shift, dim=None): a shift of 0 returns the `Array` itself.
PyResult<Ref> bind_roll(const BoundArgs& args);
// repeat(array, repeats, dim=None) and tile(array, repeats, dim=None): 1
// repeat returns the `Array` itself.
PyResult<Ref> bind_repeat(const BoundArgs& args);
PyResult<Ref> bind_tile(const BoundArgs& args);

}  // namespace voq::py
