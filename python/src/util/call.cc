#include "util/call.h"

#include <signal.h>

#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "util/signal_watch.h"
#include "util/text.h"

namespace voq::py {

namespace {

size_t positional_count(const ArgumentSpec& spec) {
  size_t n = 0;
  for (const Param& p : spec.params) n += p.keyword_only() ? 0 : 1;
  return n;
}

size_t required_positional_count(const ArgumentSpec& spec) {
  size_t n = 0;
  for (const Param& p : spec.params) {
    if (p.keyword_only() || !p.required()) break;
    ++n;
  }
  return n;
}

std::string quoted_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

// The keyword's name as UTF-8, or nothing when it is not valid text.
std::optional<std::string_view> keyword_text(PyObject* name) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(text, static_cast<size_t>(size));
}

// A name for messages even when it is not valid text.
std::string keyword_display(PyObject* name) {
  if (std::optional<std::string_view> text = keyword_text(name)) return std::string(*text);
  Ref repr = Ref::steal(PyObject_Repr(name));
  const char* text = repr ? PyUnicode_AsUTF8(repr.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return text;
}

bool is_numpy_bool_type(PyTypeObject* type) {
  Ref module = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  const char* module_text =
      module && PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8(module.get()) : nullptr;
  if (module_text == nullptr || std::strcmp(module_text, "numpy") != 0) {
    PyErr_Clear();
    return false;
  }
  Ref name = Ref::steal(PyType_GetName(type));
  const char* name_text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (name_text == nullptr) {
    PyErr_Clear();
    return false;
  }
  return std::strcmp(name_text, "bool_") == 0 || std::strcmp(name_text, "bool") == 0;
}

}  // namespace

bool is_bool_scalar(PyObject* object) {
  return PyBool_Check(object) || is_numpy_bool_type(Py_TYPE(object));
}

std::string IntParts::text() const {
  if (!beyond.empty()) return beyond;
  return format("{}{}", negative ? "-" : "", magnitude);
}

PyResult<IntParts> to_int_parts(PyObject* object) {
  Ref integer = Ref::steal(PyNumber_Index(object));
  if (!integer) return fetched();
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(integer.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return fetched();
  IntParts parts;
  if (overflow == 0) {
    parts.negative = value < 0;
    parts.magnitude = parts.negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return parts;
  }
  parts.negative = overflow < 0;
  Ref magnitude = Ref::steal(PyNumber_Absolute(integer.get()));
  if (!magnitude) return fetched();
  parts.magnitude = PyLong_AsUnsignedLongLong(magnitude.get());
  if (parts.magnitude != std::numeric_limits<uint64_t>::max() || !PyErr_Occurred()) return parts;
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return fetched();
  PyErr_Clear();
  parts.magnitude = 0;
  Ref text = Ref::steal(PyObject_Str(integer.get()));
  if (!text && PyErr_ExceptionMatches(PyExc_ValueError)) {
    // Past the interpreter's limit on decimal digits; hexadecimal has none.
    PyErr_Clear();
    text = Ref::steal(PyNumber_ToBase(integer.get(), 16));
  }
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (utf8 == nullptr) return fetched();
  parts.beyond = utf8;
  return parts;
}

std::string full_name(const ArgumentSpec& spec) {
  std::string out;
  if (!spec.class_name.empty()) {
    out += spec.class_name;
    out += '.';
  }
  out += spec.function_name;
  out += "()";
  return out;
}

PyResult<BoundArgs> bind_arguments(const ArgumentSpec& spec, PyObject* self, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames) {
  const size_t first = self != nullptr ? 1 : 0;
  VOQ_ASSERT(first + spec.params.size() <= ARGS_MAX, "too many parameters in an argument spec");
  BoundArgs bound;
  bound.slots_[0] = self;
  std::span<PyObject*> slots = std::span(bound.slots_).subspan(first);
  const size_t n_positional = positional_count(spec);
  const size_t n_required = required_positional_count(spec);
  const size_t given = static_cast<size_t>(nargs);
  auto name_of = [&spec](const Param& p) { return p.name_in(spec.method()); };

  if (given > n_positional) {
    const char* verb = given == 1 ? "was" : "were";
    if (n_required == n_positional) {
      return raise(PyExc_TypeError, format("{} takes {} positional arguments but {} {} given",
                                           full_name(spec), n_positional, given, verb));
    }
    return raise(PyExc_TypeError,
                 format("{} takes from {} to {} positional arguments but {} {} given",
                        full_name(spec), n_required, n_positional, given, verb));
  }
  for (size_t i = 0; i < given; ++i) slots[i] = args[i];

  const Py_ssize_t n_keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < n_keywords; ++k) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[nargs + k];
    std::optional<std::string_view> text = keyword_text(name);
    std::optional<size_t> slot;
    if (text) {
      // Keyword-only parameters are matched first, then positional ones.
      for (size_t pass = 0; pass < 2 && !slot; ++pass) {
        for (size_t i = 0; i < spec.params.size(); ++i) {
          const Param& p = spec.params[i];
          if (p.keyword_only() == (pass == 0) && name_of(p) == *text) {
            slot = i;
            break;
          }
        }
      }
    }
    if (!slot) {
      return raise(PyExc_TypeError, format("{} got an unexpected keyword argument '{}'",
                                           full_name(spec), keyword_display(name)));
    }
    if (slots[*slot] != nullptr) {
      return raise(PyExc_TypeError, format("{} got multiple values for argument '{}'",
                                           full_name(spec), name_of(spec.params[*slot])));
    }
    slots[*slot] = value;
  }

  if (given < n_required) {
    std::vector<std::string_view> missing;
    for (size_t i = 0; i < n_required; ++i) {
      if (slots[i] == nullptr) missing.push_back(name_of(spec.params[i]));
    }
    if (!missing.empty()) {
      return raise(
          PyExc_TypeError,
          format("{} missing {} required {} {}: {}", full_name(spec), missing.size(), "positional",
                 missing.size() == 1 ? "argument" : "arguments", quoted_list(missing)));
    }
  }
  return bound;
}

namespace {
// The exception a signal handler raised during this thread's read, until the
// read's error is turned into it.
thread_local PyObject* tls_interrupt = nullptr;

// Keeps the exception a handler raised for `error_to_exception` and stops
// the read; goes on when none did.
Status stop_if_raised(PyObject* raised) {
  if (raised == nullptr) return {};
  release_anywhere(std::exchange(tls_interrupt, raised));
  return fail(ErrorKind::Interrupted, "the read was interrupted");
}

// The signals whose handlers a read runs near its top: where they are
// polled deep in a recursive read, as little stack may be left as the read
// keeps in reserve, far less than Python code may need.
class ReadSignalCheck final : public DeferringInterruptCheck {
 public:
  Status at_top(bool owed) override {
    if (!on_signal_thread()) return {};
    const SignalLook look = look_for_signals();
    if (!owed && !look.due()) return {};
    VOQ_TRY_STATUS(stop_if_raised(run_signal_handlers_now()));
    tolerated_ |= (unwound_ | look.arrived) & ~signal_bit(SIGINT);
    unwound_ = 0;
    return {};
  }

  Deep deep() override {
    if (!on_signal_thread()) return Deep::Nothing;
    const SignalLook look = look_for_signals();
    // A signal whose handler may raise stops the read now: the read unwinds
    // to its top, runs the handlers there and, when they return, reads
    // again what it unwound from. A signal whose handler has returned
    // during this read (a timer's, say) leaves the read be, and its handler
    // runs at the next poll near the top, or once the read is over: so
    // reads unwind a bounded number of times, whatever the signals. Ctrl-C
    // always stops the read at once.
    if ((look.arrived & ~tolerated_) != 0) {
      unwound_ |= look.arrived;
      return Deep::Unwind;
    }
    return look.due() ? Deep::Later : Deep::Nothing;
  }

  void operation_ended() override {
    tolerated_ = 0;
    unwound_ = 0;
  }

 private:
  // Signals whose handlers returned during the read in progress (SIGINT's
  // never counts), and those that made it unwind.
  uint64_t tolerated_ = 0;
  uint64_t unwound_ = 0;
};

}  // namespace

Status check_signals_during_read() {
  return stop_if_raised(run_pending_signal_handlers());
}

std::unique_ptr<DeferringInterruptCheck> signal_check_for_reads() {
  return std::make_unique<ReadSignalCheck>();
}

PyErr error_to_exception(const Error& error) {
  // Taking over the reference needs no interpreter lock.
  if (error.kind() == ErrorKind::Interrupted && tls_interrupt != nullptr) {
    return PyErr::from_object(Ref::steal(std::exchange(tls_interrupt, nullptr)));
  }
  PyErr exception = PyErr::lazy(PyExc_RuntimeError, error.display());
  if (error.note().empty()) return exception;
  return std::move(exception).with_note(error.note());
}

PyObject* internal_panic_type() {
  // Kept for the life of the process; only touched with the interpreter lock.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "voq.InternalPanic",
        "A violated internal invariant of voq. Derived from BaseException, so that handlers "
        "for Exception do not swallow it.",
        PyExc_BaseException, nullptr);
    if (type == nullptr) Py_FatalError("voq: cannot create the InternalPanic exception type");
  }
  return type;
}

PyErr panic_to_exception(std::string_view text) {
  return PyErr::lazy(internal_panic_type(), std::string(text));
}

PyErr caught_exception_error() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr::lazy_no_args(PyExc_MemoryError);
  } catch (const std::exception& e) {
    return panic_to_exception(e.what());
  } catch (...) {
    return panic_to_exception("internal failure with a non-text payload");
  }
}

PyErr add_argument_note(std::string_view name, PyErr error) {
  return add_note(std::move(error), format("while processing '{}'", name));
}

PyErr add_note(PyErr error, const std::string& text) {
  add_exception_note(error.object(), text);
  return error;
}

PyErr not_an_instance(PyObject* object, std::string_view expected) {
  if (object == Py_None) {
    return PyErr::lazy(PyExc_TypeError, format("'None' is not an instance of '{}'", expected));
  }
  return PyErr::lazy(PyExc_TypeError, format("'{}' object is not an instance of '{}'",
                                             type_qualname(object), expected));
}

PyResult<std::string_view> to_str(PyObject* object) {
  if (!PyUnicode_Check(object)) return std::unexpected(not_an_instance(object, "str"));
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) return fetched();
  return std::string_view(text, static_cast<size_t>(size));
}

PyResult<bool> to_bool(PyObject* object) {
  if (PyBool_Check(object)) return object == Py_True;
  PyTypeObject* type = Py_TYPE(object);
  if (!is_numpy_bool_type(type)) return std::unexpected(not_an_instance(object, "bool"));
  if (type->tp_as_number == nullptr || type->tp_as_number->nb_bool == nullptr) {
    return raise(PyExc_TypeError, format("object of type '{}' does not define a '__bool__' "
                                         "conversion",
                                         type_name(object)));
  }
  int truth = PyObject_IsTrue(object);
  if (truth < 0) return fetched();
  return truth != 0;
}

PyResult<int64_t> to_i64(PyObject* object) {
  long long value = PyLong_AsLongLong(object);
  if (value == -1 && PyErr_Occurred()) return fetched();
  return static_cast<int64_t>(value);
}

PyResult<int32_t> to_i32(PyObject* object) {
#if PY_VERSION_HEX >= 0x030D0000
  int value = PyLong_AsInt(object);
#else
  int value = _PyLong_AsInt(object);
#endif
  if (value == -1 && PyErr_Occurred()) return fetched();
  return static_cast<int32_t>(value);
}

PyResult<uint64_t> to_u64(PyObject* object) {
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return fetched();
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetched();
  return static_cast<uint64_t>(value);
}

PyResult<double> to_f64(PyObject* object) {
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return fetched();
  return value;
}

}  // namespace voq::py
