/*
 * Gathers one value per array handle in list order, so entry i of each result belongs to item i.
 * The pointers and borrowed hint data in the results are usable only while the sequence keeps its
 * handles.
 */
#include "util/arr_sequence.h"

namespace voq {

const ArrayRef& ArrSequence::item(size_t index) const {
  // Also covers first() on an empty list, which asks for index 0.
  if (index >= items_.size()) [[unlikely]] {
    panic(format("index out of bounds: the len is {} but the index is {}", items_.size(), index));
  }
  return items_[index];
}

std::vector<const Storage*> arr_sequence_collect_refs(const ArrSequence& seq) {
  std::vector<const Storage*> out;
  out.reserve(seq.size());
  for (const ArrayRef& item : seq.items()) out.push_back(&item);
  return out;
}

std::vector<OperandBlockLayout> arr_sequence_collect_records(const ArrSequence& seq) {
  std::vector<OperandBlockLayout> out;
  out.reserve(seq.size());
  for (const ArrayRef& item : seq.items()) {
    out.push_back(OperandBlockLayout::of(item.meta().params.hint));
  }
  return out;
}

std::vector<OperandWeights> arr_sequence_collect_records_2(const ArrSequence& seq) {
  std::vector<OperandWeights> out;
  out.reserve(seq.size());
  for (const ArrayRef& item : seq.items())
    out.push_back(OperandWeights::of(item.meta().params.hint));
  return out;
}

std::vector<double> arr_sequence_collect_extents(const ArrSequence& seq, size_t dim) {
  std::vector<double> out;
  out.reserve(seq.size());
  for (const ArrayRef& item : seq.items()) {
    const Dims& shape = item.meta().shape;
    // Checked per item because dimension counts may differ: shape {4, 6} yields 6.0 for dim 1 and
    // fails for dim 2.
    if (dim >= shape.size()) [[unlikely]] {
      panic(format("index out of bounds: the len is {} but the index is {}", shape.size(), dim));
    }
    // Extents above 2^53 may be rounded by the conversion.
    out.push_back(static_cast<double>(shape[dim]));
  }
  return out;
}

}  // namespace voq
