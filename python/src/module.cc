// Module start-up: the entry stubs of every table row, the method and type
// definitions built from the member tables, the exec function that fills the
// module, and the exported entry points.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include "member_tables.h"
#include "numpy_protocol.h"
#include "ops/reduction/reduce_engine.h"
#include "read_context.h"
#include "signature_text.h"
#include "util/numpy.h"
#include "util/text.h"

namespace voq::py {

namespace {

template <const FunctionEntry* Table, size_t I, bool Method>
struct DocText {
  static constexpr auto write = [](TextWriter& w) { write_docstring(w, Table[I], Method); };
  static constexpr auto text = build_text<text_length(write)>(write);
};

// ---------------------------------------------------------------------------
// Entries: one small function per table row, all through the one trampoline.

// `self` is the array of a method, null for a module function.
PyObject* call_fast(const FunctionEntry& entry, std::string_view class_name, PyObject* self,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return object_trampoline([&]() -> PyResult<Ref> {
    ArgumentSpec spec{entry.name, class_name, entry.params};
    VOQ_TRY(BoundArgs bound, bind_arguments(spec, self, args, nargs, kwnames));
    return entry.body(bound);
  });
}

template <size_t I>
PyObject* module_function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return call_fast(MODULE_FUNCTIONS[I], {}, nullptr, args, nargs, kwnames);
}

template <size_t I>
PyObject* method_fast_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return call_fast(ARRAY_MEMBERS[I], "Array", self, args, nargs, kwnames);
}

template <size_t I>
PyObject* method_noargs_entry(PyObject* self, PyObject*) {
  return object_trampoline([&]() { return ARRAY_MEMBERS[I].body(BoundArgs::self_only(self)); });
}

PyObject* getter_entry(PyObject* self, void* closure) {
  const auto* entry = static_cast<const FunctionEntry*>(closure);
  return object_trampoline([&]() { return entry->body(BoundArgs::self_only(self)); });
}

PyCFunction as_cfunction(_PyCFunctionFastWithKeywords function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

template <size_t... I>
std::array<PyMethodDef, sizeof...(I)> module_method_defs(std::index_sequence<I...>) {
  return {PyMethodDef{MODULE_FUNCTIONS[I].name.data(), as_cfunction(&module_function_entry<I>),
                      METH_FASTCALL | METH_KEYWORDS,
                      DocText<MODULE_FUNCTIONS, I, false>::text.data()}...};
}

template <size_t I>
PyMethodDef array_method_def() {
  const FunctionEntry& e = ARRAY_MEMBERS[I];
  const char* doc = DocText<ARRAY_MEMBERS, I, true>::text.data();
  if (e.kind == MemberKind::NoArgs) {
    return {e.name.data(), &method_noargs_entry<I>, METH_NOARGS, doc};
  }
  return {e.name.data(), as_cfunction(&method_fast_entry<I>), METH_FASTCALL | METH_KEYWORDS, doc};
}

template <size_t... I>
std::array<PyMethodDef, sizeof...(I)> array_method_defs(std::index_sequence<I...>) {
  return {array_method_def<I>()...};
}

// ---------------------------------------------------------------------------
// Module creation.

// Adds a member under `name`: first to `__all__` (created on first use), then
// as an attribute.
PyStatus add_to_module(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetched();
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return fetched();
  }
  if (!PyList_Check(all.get())) {
    return raise(PyExc_TypeError,
                 format("'{}' object cannot be converted to 'PyList'", type_name(all.get())));
  }
  Ref name_object = Ref::steal(PyUnicode_FromString(name));
  if (!name_object || PyList_Append(all.get(), name_object.get()) < 0) return fetched();
  if (PyObject_SetAttrString(module, name, value) < 0) return fetched();
  return {};
}

PyStatus add_string_attr(PyObject* module, const char* name, const char* value) {
  Ref text = Ref::steal(PyUnicode_FromString(value));
  if (!text) return fetched();
  return add_to_module(module, name, text.get());
}

int module_exec(PyObject* module) {
  return trampoline<int>(-1, [&]() -> PyResult<int> {
    if (module == nullptr) return fetched();
    if (!PyModule_Check(module)) {
      return raise(PyExc_TypeError,
                   format("'{}' object cannot be converted to 'PyModule'", type_name(module)));
    }
    VOQ_TRY_STATUS(import_numpy_api());
    remember_signal_thread();
    VOQ_TRY(auto* type, create_array_type());
    VOQ_TRY_STATUS(add_to_module(module, "Array", reinterpret_cast<PyObject*>(type)));

    static auto defs = module_method_defs(std::make_index_sequence<std::size(MODULE_FUNCTIONS)>{});
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return fetched();
    for (size_t i = 0; i < defs.size(); ++i) {
      if (!MODULE_FUNCTIONS[i].present()) continue;
      Ref function = Ref::steal(PyCFunction_NewEx(&defs[i], module, module_name.get()));
      if (!function) return fetched();
      VOQ_TRY_STATUS(add_to_module(module, defs[i].ml_name, function.get()));
    }
    VOQ_TRY_STATUS(add_string_attr(module, "__version__", VERSION));
    VOQ_TRY_STATUS(add_string_attr(module, "_build_profile", BUILD_PROFILE));
    return 0;
  });
}

PyModuleDef_Slot MODULE_DEF_SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // The type object and the NumPy objects are process-wide, so the module
    // cannot be shared by several interpreters.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT, "voq",   MODULE_DOC, 0,       nullptr,
    MODULE_DEF_SLOTS,      nullptr, nullptr,    nullptr,
};

#if PY_VERSION_HEX >= 0x030F0000
// The slot identifiers of the 3.15 module-export interface that the export
// hook's slot list uses.
constexpr int EXPORT_SLOT_EXEC = 0x55;
constexpr int EXPORT_SLOT_TOKEN = 0x2006d;  // the address of a per-module record
constexpr int EXPORT_SLOT_FLAG = 0x40057;   // a flag slot, given the value 1
constexpr int EXPORT_SLOT_NAME = 0x20064;
constexpr int EXPORT_SLOT_DOC = 0x20065;

PyModuleDef_Slot EXPORT_SLOTS[] = {
    {EXPORT_SLOT_EXEC, reinterpret_cast<void*>(&module_exec)},
    {EXPORT_SLOT_TOKEN, &MODULE_DEF},
    {EXPORT_SLOT_FLAG, reinterpret_cast<void*>(static_cast<uintptr_t>(1))},
    {EXPORT_SLOT_NAME, const_cast<char*>("voq")},
    {EXPORT_SLOT_DOC, const_cast<char*>(MODULE_DOC)},
    {0, nullptr},
};
#endif

}  // namespace

PyResult<PyTypeObject*> create_array_type() {
  // Built once with the interpreter lock held and kept for the process.
  static PyTypeObject* type = nullptr;
  if (type != nullptr) return type;

  static auto methods_storage =
      array_method_defs(std::make_index_sequence<std::size(ARRAY_MEMBERS)>{});
  static std::array<PyMethodDef, std::size(ARRAY_MEMBERS) + 1> methods{};
  static std::array<PyGetSetDef, std::size(ARRAY_MEMBERS) + 1> getters{};
  size_t n_methods = 0;
  size_t n_getters = 0;
  for (size_t i = 0; i < std::size(ARRAY_MEMBERS); ++i) {
    const FunctionEntry& e = ARRAY_MEMBERS[i];
    if (!e.present()) continue;
    if (e.kind == MemberKind::Getter) {
      getters[n_getters++] = PyGetSetDef{e.name.data(), &getter_entry, nullptr,
                                         methods_storage[i].ml_doc, const_cast<FunctionEntry*>(&e)};
    } else {
      methods[n_methods++] = methods_storage[i];
    }
  }
  methods[n_methods] = PyMethodDef{nullptr, nullptr, 0, nullptr};
  getters[n_getters] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};

  static std::array<PyType_Slot, std::size(ARRAY_SLOTS) + 5> slots{};
  size_t n_slots = 0;
  slots[n_slots++] = {Py_tp_doc, const_cast<char*>(CLASS_DOC.data())};
  slots[n_slots++] = {Py_tp_dealloc, reinterpret_cast<void*>(&array_dealloc)};
  slots[n_slots++] = {Py_tp_methods, methods.data()};
  slots[n_slots++] = {Py_tp_getset, getters.data()};
  for (const SlotEntry& s : ARRAY_SLOTS) {
    if (s.present()) slots[n_slots++] = {s.slot, s.function()};
  }
  slots[n_slots] = {0, nullptr};

  static PyType_Spec spec = {
      "voq.Array",
      static_cast<int>(sizeof(ArrayObjectPy)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
      slots.data(),
  };
  Ref created = Ref::steal(PyType_FromSpec(&spec));
  if (!created) return fetched();
  VOQ_TRY_STATUS(add_numpy_protocol(reinterpret_cast<PyTypeObject*>(created.get())));
  type = reinterpret_cast<PyTypeObject*>(created.release());
  return type;
}

PyTypeObject* array_type() {
  PyResult<PyTypeObject*> type = create_array_type();
  if (!type) {
    std::move(type).error().restore();
    PyErr_WriteUnraisable(nullptr);
    panic("failed to create the type object of class voq.Array");
  }
  return *type;
}

}  // namespace voq::py

extern "C" {

PyMODINIT_FUNC PyInit_voq(void) {
  return PyModuleDef_Init(&voq::py::MODULE_DEF);
}

#if PY_VERSION_HEX >= 0x030F0000
__attribute__((visibility("default"))) PyModuleDef_Slot* PyModExport_voq(void) {
  return voq::py::EXPORT_SLOTS;
}
#endif

// The input elements the reductions have folded since the module was loaded,
// on every thread: for tests that check what a read computes, through ctypes.
__attribute__((visibility("default"))) uint64_t voq_reduction_elements_folded(void) {
  return voq::reduce_elements_folded();
}

// The same for the elements storage reads have computed (each node of a
// chain counts the elements of the regions it computes) and the blocks
// leaves have decoded.
__attribute__((visibility("default"))) uint64_t voq_elements_computed(void) {
  return voq::ReadContext::elements_computed_total();
}
__attribute__((visibility("default"))) uint64_t voq_blocks_decoded(void) {
  return voq::ReadContext::blocks_decoded_total();
}
}
