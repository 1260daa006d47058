// The view that stretches extent-1 dimensions of an array to other extents
// (0 included) without copying: a stretched dimension repeats the input's
// single slab, expressed by a byte stride of 0.
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "array.h"
#include "dimension.h"
#include "error.h"
#include "ops/shape_ops/insert_dim.h"
#include "storage/buf.h"
#include "storage/layout_hint.h"

namespace voq {

// Reads from an array handle, or from an `InsertDim` view held by value (the
// form operand broadcasting builds when it adds leading dimensions, so that
// inserting and stretching cost one storage and one array).
class Broadcast final : public Storage {
 public:
  // The view of `input` with shape `target`. Errors (InvalidShapeOperation;
  // the input is released): a target of another dimension count, a target
  // whose element count times the item size overflows 64 bits, then the first
  // dimension whose extents differ while the input's is not 1. The hint keeps
  // the input's block shape and dimension list; stretched dimensions are
  // unpinned and take the full weight.
  static Result<Broadcast> create(ArrayRef input, std::span<const uint64_t> target);
  // The same over an `InsertDim` view held by value.
  static Result<Broadcast> create(InsertDim input, std::span<const uint64_t> target);

  Broadcast(Broadcast&&) = default;
  Broadcast& operator=(Broadcast&&) = default;

  // Checks the region and `out`, then reads the input once with each
  // stretched dimension narrowed to its one slab. Without `out` that answer
  // is returned with stride 0 along the stretched dimensions (nothing is
  // copied); with `out` it is copied into out. An empty region reads nothing.
  Result<StridedBuf> read(std::span<const Range> region, ReadContext& ctx,
                          StridedBuf* out) const override;
  std::optional<Region> input_region(size_t input, std::span<const uint64_t> input_shape,
                                     std::span<const Range> region) const override;
  std::span<const uint64_t> shape() const override { return dims_.span(); }
  const Dtype& dtype() const override { return input_storage().dtype(); }
  // Flags 0: a view over stretched dimensions is always read in pieces.
  StorageParamsView params() const override { return {input_storage().params().shared, hint_, 0}; }
  StorageDescription describe() const override { return {"Broadcast", {&input_storage()}}; }
  bool maps_input_regions() const override { return true; }

  // The handle, or the embedded `InsertDim` view.
  const Storage& input_storage() const;
  bool over_inserted_dims() const { return std::holds_alternative<InsertDim>(input_); }
  // Per dimension, whether it is stretched from extent 1.
  std::span<const bool> stretched() const { return stretched_.span(); }

 private:
  template <class Input>
  friend Result<Broadcast> make_broadcast(Input input, std::span<const uint64_t> target);
  Broadcast(std::variant<ArrayRef, InsertDim> input, Dims dims, LayoutHint hint,
            InlineVec<bool, NDIM_MAX> stretched)
      : input_(std::move(input)), dims_(dims), hint_(std::move(hint)), stretched_(stretched) {}

  std::variant<ArrayRef, InsertDim> input_;
  Dims dims_;
  LayoutHint hint_;
  InlineVec<bool, NDIM_MAX> stretched_;
};

extern template ArrayRef new_array(Broadcast);

}  // namespace voq
