// The inputs of a stacking or concatenating storage: an ordered, non-empty
// list of array handles, answering the questions those storages ask of all
// their inputs at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "array.h"
#include "storage/layout_hint.h"

namespace voq {

class ArrSequence {
 public:
  explicit ArrSequence(std::vector<ArrayRef> items) : items_(std::move(items)) {}

  size_t size() const { return items_.size(); }
  // An index at or beyond the count is an internal failure.
  const ArrayRef& item(size_t index) const;
  const ArrayRef& first() const { return item(0); }
  std::span<const ArrayRef> items() const { return items_; }

  // Every item as a storage (the handle itself), in order: the inputs a
  // stacking storage describes.
  std::vector<const Storage*> storages() const;
  // Per item, its hint's block shape and pinned dims, borrowed from its meta.
  std::vector<OperandBlockLayout> block_layouts() const;
  // Per item, its hint's weights, total weight and dimension order, borrowed.
  std::vector<OperandWeights> weights() const;
  // Per item, its extent along `dim` as f64; a dim beyond an item's dimension
  // count is an internal failure.
  std::vector<double> extents_along(size_t dim) const;

 private:
  std::vector<ArrayRef> items_;
};

}  // namespace voq
