/*
 * Turns a Python argument into a vector of item references, testing the type first so that sets,
 * generators and str get a TypeError before any item is read.
 */
#include "util/sequence.h"

#include "error.h"
#include "util/text.h"

namespace voq::py {

PyResult<bool> is_sequence(PyObject* object) {
  if (PyList_Check(object) || PyTuple_Check(object)) return true;
  // str is itself registered as a Sequence, so it must be ruled out before the instance check;
  // bytes still passes, as a sequence of ints.
  if (PyUnicode_Check(object)) return false;
  // collections.abc.Sequence, looked up on each use (a module attribute read).
  Ref module = Ref::steal(PyImport_ImportModule("collections.abc"));
  if (!module) return fetched();
  Ref sequence = Ref::steal(PyObject_GetAttrString(module.get(), "Sequence"));
  if (!sequence) return fetched();
  const int is = PyObject_IsInstance(object, sequence.get());
  // A negative result means the check raised, which must not be read as true.
  if (is < 0) return fetched();
  return is != 0;
}

PyResult<std::vector<Ref>> sequence_items(PyObject* object, std::string_view noun,
                                          std::string (*type_text)(PyObject*)) {
  VOQ_TRY(bool sequence, is_sequence(object));
  const std::string expected = format("expected a sequence of {}", noun);
  if (!sequence) {
    return raise(PyExc_TypeError, format("{}, got {}", expected, type_text(object)));
  }
  // A list or tuple comes back as itself, any other sequence as a new list.
  Ref items = Ref::steal(PySequence_Fast(object, expected.c_str()));
  if (!items) return fetched();
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
  std::vector<Ref> out;
  out.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // The macro lends its reference, while `items` is released on return.
    out.push_back(Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), i)));
  }
  return out;
}

}  // namespace voq::py
