/*
 * Binds `tile` as a function and as a method, both ending in `tile_impl`.
 */
#include "ops/shape_ops/tile_binding.h"

#include "ops/shape_ops/repeat_binding.h"
#include "ops/shape_ops/tile.h"

namespace voq::py {

PyResult<Ref> tile_impl(PyObject* array, uint64_t repeats, std::optional<int32_t> dim) {
  return single_dim_view_impl(array, repeats, 1, dim, Tile::create, new_array);
}

PyResult<Ref> bind_tile(PyObject*, const BoundArgs& args) {
  return multiplied_extent_call(tile_impl, args.required(0), args.required(1), args[2]);
}

PyResult<Ref> bind_array_tile(PyObject* self, const BoundArgs& args) {
  // The array is `self` here, so `repeats` and `dim` sit one position earlier than in `bind_tile`.
  return multiplied_extent_call(tile_impl, self, args.required(0), args[1]);
}

}  // namespace voq::py
