// How every call from Python enters the module: argument binding by name, the
// one trampoline that turns a body's outcome into what the interpreter
// expects, the mapping of core errors and internal failures to exceptions, and
// the standard argument conversions of the bodies.
#pragma once

#include "util/py.h"

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "panic.h"
#include "util/interrupt_poll.h"

namespace voq::py {

enum class ParamKind : uint8_t {
  PositionalOrKeyword,
  KeywordOnly,
  PositionalOnly,  // only the operands of the operator slots
};

// One parameter of a Python-visible function, as its text signature shows it.
struct Param {
  std::string_view name;
  std::string_view annotation;    // for the stub records
  std::string_view default_text;  // empty: required
  ParamKind kind = ParamKind::PositionalOrKeyword;
  // The name in the `Array` method derived from the function, where it
  // differs (the second operand `b` is the method's `other`).
  std::string_view method_name;

  constexpr bool required() const { return default_text.empty(); }
  constexpr bool keyword_only() const { return kind == ParamKind::KeywordOnly; }
  constexpr std::string_view name_in(bool method) const {
    return method && !method_name.empty() ? method_name : name;
  }
  // The same parameter under another name in the method form.
  constexpr Param in_method_as(std::string_view other) const {
    Param renamed = *this;
    renamed.method_name = other;
    return renamed;
  }
};

// The static description a body binds its arguments with. Parameters that
// may be given by position come first, keyword-only ones after them; no
// function of the module is positional-only or takes *args / **kwargs.
struct ArgumentSpec {
  std::string_view function_name;
  std::string_view class_name;  // "Array" for methods, empty for module functions
  std::span<const Param> params;

  constexpr bool method() const { return !class_name.empty(); }
};

inline constexpr size_t ARGS_MAX = 8;

// One borrowed reference (or nothing) per parameter, in parameter order. A
// method's arguments start with the array it is called on, so that a
// function and the method derived from it share one body.
class BoundArgs {
 public:
  // The arguments of a method or getter without parameters.
  static BoundArgs self_only(PyObject* self) {
    BoundArgs args;
    args.slots_[0] = self;
    return args;
  }

  PyObject* operator[](size_t i) const { return slots_[i]; }
  // A parameter that is absent or None.
  bool absent(size_t i) const { return slots_[i] == nullptr || slots_[i] == Py_None; }
  // A required parameter's slot; binding guarantees it is filled.
  PyObject* required(size_t i) const {
    VOQ_ASSERT(slots_[i] != nullptr, "required argument slot is empty after binding");
    return slots_[i];
  }

 private:
  friend PyResult<BoundArgs> bind_arguments(const ArgumentSpec& spec, PyObject* self,
                                            PyObject* const* args, Py_ssize_t nargs,
                                            PyObject* kwnames);
  std::array<PyObject*, ARGS_MAX> slots_{};
};

// Fills one slot per parameter from a fast call's argument vector, or fails
// with the interpreter-style TypeError; never converts a value. A method's
// `self` takes slot 0 and its parameters the slots after it.
PyResult<BoundArgs> bind_arguments(const ArgumentSpec& spec, PyObject* self, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames);

// The name messages use: "sum()" or "Array.sum()".
std::string full_name(const ArgumentSpec& spec);

// RuntimeError carrying the error's message (its display form) and its note,
// if any; for an Interrupted error, the exception the signal handler raised.
PyErr error_to_exception(const Error& error);

// The interrupt check of file operations and archive opens, which poll only
// at their top: runs the pending signal handlers (see
// `run_pending_signal_handlers`) and, when one raises, keeps its exception
// for `error_to_exception` on this thread and returns the Interrupted error
// that stops the operation.
Status check_signals_during_read();
// The interrupt check of every read context: the same, but the handlers run
// only near the read's top, never deep in a recursive read where little
// stack may be left (see DeferringInterruptCheck).
std::unique_ptr<DeferringInterruptCheck> signal_check_for_reads();
// The module's panic exception (derived from BaseException) with `text`.
PyErr panic_to_exception(std::string_view text);
// The panic exception type, created on first use and kept for the process.
PyObject* internal_panic_type();

// Adds the note "while processing '{name}'" to the error's exception; a
// failure to add it is dropped.
PyErr add_argument_note(std::string_view name, PyErr error);
// Adds the note `text` to the error's exception; a failure to add it is
// dropped.
PyErr add_note(PyErr error, const std::string& text);

// The exception `type` with `message`, which names a bad value as the fixed
// text has it, and the note `accepted` that says what is taken instead.
inline std::unexpected<PyErr> raise_with_accepted(PyObject* type, std::string message,
                                                  const std::string& accepted) {
  return std::unexpected(add_note(PyErr::lazy(type, std::move(message)), accepted));
}

template <class T>
PyResult<T> with_argument_note(std::string_view name, PyResult<T> result) {
  if (!result) return std::unexpected(add_argument_note(name, std::move(result).error()));
  return result;
}

// Core results as Python results.
template <class T>
PyResult<T> from_core(Result<T> result) {
  if (!result) return std::unexpected(error_to_exception(result.error()));
  return std::move(result).value();
}
inline PyStatus from_core(Status status) {
  if (!status) return std::unexpected(error_to_exception(status.error()));
  return {};
}

// The standard conversions of the bodies.
// An instance of str, as UTF-8 (valid while `object` lives).
PyResult<std::string_view> to_str(PyObject* object);
// A bool, or NumPy's bool scalar through its own truth value.
PyResult<bool> to_bool(PyObject* object);
// The interpreter's integer and float conversions with their own errors.
PyResult<int64_t> to_i64(PyObject* object);
PyResult<int32_t> to_i32(PyObject* object);
PyResult<uint64_t> to_u64(PyObject* object);
PyResult<double> to_f64(PyObject* object);

// A Python bool or NumPy's bool scalar.
bool is_bool_scalar(PyObject* object);
// An int of any size as its sign and magnitude.
struct IntParts {
  bool negative = false;
  uint64_t magnitude = 0;  // when it fits 64 bits, else 0
  // The int's text when its magnitude needs more than 64 bits (hexadecimal
  // past the interpreter's limit on decimal digits), else empty.
  std::string beyond;

  bool fits() const { return beyond.empty(); }
  std::string text() const;
};
// Anything the interpreter takes as an int, with the interpreter's error
// for anything else.
PyResult<IntParts> to_int_parts(PyObject* object);

// "'{type}' object is not an instance of '{expected}'", or the form for None.
PyErr not_an_instance(PyObject* object, std::string_view expected);

// The Python error for the C++ exception being handled (call it only inside a
// catch block): MemoryError for a failed allocation, the panic exception for
// anything else.
PyErr caught_exception_error();

// Runs one body with the entry guard in place and turns its outcome into the
// interpreter's result: the value, or `failure` with the exception set. An
// internal failure becomes the panic exception, a failed allocation of a
// standard container MemoryError; anything escaping that ends the process.
template <class T, class Body>
T trampoline(T failure, Body&& body) noexcept {
  try {
    EntryGuard guard;
    std::optional<PyErr> error;
    try {
      auto result = body();
      if (result) return *std::move(result);
      error.emplace(std::move(result).error());
    } catch (...) {
      error.emplace(caught_exception_error());
    }
    std::move(*error).restore();
    return failure;
  } catch (...) {
    Py_FatalError("uncaught panic at ffi boundary");
  }
}

// The trampoline of bodies that return a new object reference.
template <class Body>
PyObject* object_trampoline(Body&& body) noexcept {
  return trampoline<PyObject*>(nullptr, [&]() -> PyResult<PyObject*> {
    VOQ_TRY(Ref result, body());
    return result.release();
  });
}

}  // namespace voq::py
