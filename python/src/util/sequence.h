// Sequence arguments: what counts as a sequence, and its items.
#pragma once

#include "util/py.h"

#include <string>
#include <string_view>
#include <vector>

namespace voq::py {

// Whether `object` is a list, a tuple or another `collections.abc.Sequence`;
// a str never is.
PyResult<bool> is_sequence(PyObject* object);

// The items of a sequence argument (see `is_sequence`), in order. Any other
// object is the TypeError "expected a sequence of {noun}, got {}", the type
// named by `type_text`.
PyResult<std::vector<Ref>> sequence_items(PyObject* object, std::string_view noun,
                                          std::string (*type_text)(PyObject*));

}  // namespace voq::py
