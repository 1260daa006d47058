// Small list edits shared by the views that add, drop or reorder dimensions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "panic.h"
#include "util/inline_vec.h"

namespace voq::shape_ops {

// Inserts `value` before index `pos` (pos == size appends); later entries
// move up by one. A full list or a position past the end is internal.
template <class T, size_t N>
void insert_at(InlineVec<T, N>& list, size_t pos, const T& value) {
  VOQ_ASSERT(pos <= list.size(), "assertion failed: index <= len");
  list.push_back(value);
  for (size_t i = list.size() - 1; i > pos; --i) list[i] = list[i - 1];
  list[pos] = value;
}

// The first `n` entries of a hint list; a shorter list is internal (a hint
// always describes every dimension of its array).
template <class T>
std::span<const T> leading(std::span<const T> list, size_t n) {
  VOQ_ASSERT(list.size() >= n, "assertion failed: layout hint covers every dimension");
  return list.first(n);
}

}  // namespace voq::shape_ops
