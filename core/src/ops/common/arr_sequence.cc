/*
 * Answers questions about a list of arrays by running one small function over each handle and
 * collecting the results in list order. Pointers and borrowed records refer to the items held
 * here, so they must not outlive the sequence.
 */
#include "ops/common/arr_sequence.h"

namespace voq {

const ArrayRef& ArrSequence::item(size_t index) const {
  if (index >= items_.size()) [[unlikely]] {
    panic(format("index out of bounds: the len is {} but the index is {}", items_.size(), index));
  }
  return items_[index];
}

namespace {

// One answer per item, in order.
template <class F>
auto per_item(std::span<const ArrayRef> items, F answer) {
  // `front()` only names the result type and is not evaluated, so an empty list is no problem
  // here.
  std::vector<decltype(answer(items.front()))> out;
  out.reserve(items.size());
  for (const ArrayRef& item : items) out.push_back(answer(item));
  return out;
}

}  // namespace

std::vector<const Storage*> ArrSequence::storages() const {
  // The stated return type converts to the base pointer; without it the vector would hold `const
  // ArrayRef*`.
  return per_item(items_, [](const ArrayRef& item) -> const Storage* { return &item; });
}

std::vector<OperandBlockLayout> ArrSequence::block_layouts() const {
  return per_item(
      items_, [](const ArrayRef& item) { return OperandBlockLayout::of(item.meta().params.hint); });
}

std::vector<OperandWeights> ArrSequence::weights() const {
  return per_item(items_,
                  [](const ArrayRef& item) { return OperandWeights::of(item.meta().params.hint); });
}

std::vector<double> ArrSequence::extents_along(size_t dim) const {
  return per_item(items_, [dim](const ArrayRef& item) {
    const Dims& shape = item.meta().shape;
    if (dim >= shape.size()) [[unlikely]] {
      panic(format("index out of bounds: the len is {} but the index is {}", shape.size(), dim));
    }
    return static_cast<double>(shape[dim]);
  });
}

}  // namespace voq
