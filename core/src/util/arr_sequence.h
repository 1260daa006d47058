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

 private:
  std::vector<ArrayRef> items_;
};

// Every item as a storage (the handle itself), in order: the inputs a
// stacking storage describes.
std::vector<const Storage*> arr_sequence_collect_refs(const ArrSequence& seq);
// Per item, its hint's block shape and pinned dims, borrowed from its meta.
std::vector<OperandBlockLayout> arr_sequence_collect_records(const ArrSequence& seq);
// Per item, its hint's weights, total weight and dimension order, borrowed.
std::vector<OperandWeights> arr_sequence_collect_records_2(const ArrSequence& seq);
// Per item, its extent along `dim` as f64; a dim beyond an item's dimension
// count is an internal failure.
std::vector<double> arr_sequence_collect_extents(const ArrSequence& seq, size_t dim);

}  // namespace voq
