// Test-only builders of chains over reductions: a keepdim reduction, a
// broadcast and an f64 arithmetic node, each of which the tests expect to
// build (a failure is a fault of the test).
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "array.h"
#include "ops/binary/arith_storage.h"
#include "ops/reduction/reduction_storage.h"
#include "ops/shape_ops/broadcast.h"
#include "ops/shape_ops/keepdim.h"

namespace voq::testing {

// `kind` of `x` over `dims`, the reduced dims put back with extent 1.
inline ArrayRef reduce_keep(ReductionKind kind, const ArrayRef& x, std::vector<uint64_t> dims) {
  ArrayRef reduced = new_reduction_array(kind, x, dims).value();
  return keepdim_reinsert_dims(std::move(reduced), dims).value();
}
inline ArrayRef broadcast_to(ArrayRef x, std::span<const uint64_t> shape) {
  return new_array(Broadcast::create(std::move(x), shape).value());
}
inline ArrayRef arith(ArithOp op, ArrayRef a, ArrayRef b) {
  return new_arith_array(op, std::move(a), std::move(b), ScalarKind::F64).value();
}

}  // namespace voq::testing
