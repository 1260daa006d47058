/*
 * Gives a type the two dictionary entries NumPy looks for: an `__array__` method and
 * `__array_ufunc__` set to None. A call of `__array__` enters array_protocol_entry, which binds
 * the arguments and hands them to array_protocol_body for the read and the optional cast.
 * Parameter names, docstring and body all come from the one ARRAY_PROTOCOL record, so they change
 * together.
 */
#include "numpy_protocol.h"

#include <array>

#include "read.h"
#include "signature_text.h"
#include "util/numpy.h"

namespace voq::py {

namespace {

// NumPy passes `dtype` by position (a dtype object) and `copy` by keyword.
constexpr Param ARRAY_PROTOCOL_PARAMS[] = {opt("dtype", "numpy.typing.DTypeLike | None", "None"),
                                           opt("copy", "bool | None", "None")};

PyResult<Ref> array_protocol_body(const BoundArgs& args) {
  // Index 0 is the array itself, 1 is `dtype` and 2 is `copy`. The copy test comes before the
  // read, so a refused call reads nothing.
  if (!args.absent(2)) {
    const int copy = PyObject_IsTrue(args[2]);
    if (copy < 0) return fetched();
    if (copy == 0) {
      return raise(PyExc_ValueError,
                   "a voq.Array cannot be viewed without a copy: reading it always makes a new "
                   "NumPy array");
    }
  }
  VOQ_TRY(Ref read, read_to_numpy(args.required(0), nullptr, nullptr));
  if (args.absent(1)) return read;
  // The cast is NumPy's own; `copy=False` skips it when the dtype matches.
  Ref name = Ref::steal(PyUnicode_FromString("astype"));
  Ref kwnames = Ref::steal(Py_BuildValue("(s)", "copy"));
  if (!name || !kwnames) return fetched();
  // The count 2 covers the receiver and the positional dtype; Py_False follows them as the value
  // of the one name in kwnames and is not counted.
  std::array<PyObject*, 3> call{read.get(), args[1], Py_False};
  return check(PyObject_VectorcallMethod(name.get(), call.data(), 2, kwnames.get()));
}

constexpr FunctionEntry ARRAY_PROTOCOL =
    fn("__array__", ARRAY_PROTOCOL_PARAMS,
       "Reads the whole array into a new NumPy array, cast with NumPy to `dtype` when it is "
       "given: NumPy's conversion protocol (`numpy.asarray`, `numpy.array`). `copy=False` "
       "raises ValueError, since a read always makes a new array.",
       &array_protocol_body, "numpy.ndarray");

constexpr auto write_protocol_doc = [](TextWriter& w) { write_docstring(w, ARRAY_PROTOCOL, true); };
constexpr auto ARRAY_PROTOCOL_DOC = build_text<text_length(write_protocol_doc)>(write_protocol_doc);

PyObject* array_protocol_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return object_trampoline([&]() -> PyResult<Ref> {
    ArgumentSpec spec{ARRAY_PROTOCOL.name, "Array", ARRAY_PROTOCOL.params};
    VOQ_TRY(BoundArgs bound, bind_arguments(spec, self, args, nargs, kwnames));
    return ARRAY_PROTOCOL.body(bound);
  });
}

// The method descriptor keeps a pointer to this record, so it needs static storage, as does the
// docstring it points to.
PyMethodDef ARRAY_PROTOCOL_DEF = {
    "__array__",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&array_protocol_entry)),
    METH_FASTCALL | METH_KEYWORDS, ARRAY_PROTOCOL_DOC.data()};

}  // namespace

PyStatus add_numpy_protocol(PyTypeObject* type) {
  // The class is immutable to Python code, so its dictionary is filled here,
  // before anyone can have looked the names up.
  PyObject* dict = type->tp_dict;
  Ref method = Ref::steal(PyDescr_NewMethod(type, &ARRAY_PROTOCOL_DEF));
  if (!method || PyDict_SetItemString(dict, "__array__", method.get()) < 0 ||
      PyDict_SetItemString(dict, "__array_ufunc__", Py_None) < 0) {
    return fetched();
  }
  // Writing to tp_dict directly bypasses type attribute assignment, so the type's cached lookups
  // have to be invalidated by hand.
  PyType_Modified(type);
  return {};
}

}  // namespace voq::py
