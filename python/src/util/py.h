// The thin layer over the CPython C API that the rest of the module stands on:
// owned references, Python errors held as values, and the scoped guards around
// the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace voq::py {

// One owned (strong) reference, released once when the holder goes. Must only
// be destroyed with the interpreter lock held.
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (may be null).
  static Ref steal(PyObject* object) { return Ref(object); }
  // Takes a new reference to a borrowed object (may be null).
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(object_, nullptr); }
  Ref clone() const { return borrow(object_); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// A Python exception as a value, raised only when it is restored. A lazy error
// holds an exception type (a process-lifetime type object, not counted) and
// its message, so it can be made and dropped without the interpreter lock; the
// exception object is built when it is restored. Otherwise it holds an
// exception object.
class PyErr {
 public:
  // `type` must live for the whole process (the built-in exception types).
  static PyErr lazy(PyObject* type, std::string message) {
    return PyErr(type, std::move(message), true);
  }
  // The type with no argument at all (an empty message).
  static PyErr lazy_no_args(PyObject* type) { return PyErr(type, {}, false); }
  // An OSError (sub)type made as `type(errnum, strerror, filename)`, so that
  // it carries `errno`, `strerror` and `filename` (a file-system path).
  static PyErr lazy_os(PyObject* type, int errnum, std::string strerror, std::string filename) {
    PyErr error(type, std::move(strerror), true);
    error.os_errno_ = errnum;
    error.filename_ = std::move(filename);
    return error;
  }
  static PyErr from_object(Ref exception) { return PyErr(std::move(exception)); }
  // Takes the interpreter's current exception; one must be set (else a
  // SystemError stands in for it).
  static PyErr fetch();

  PyErr(PyErr&&) = default;
  PyErr& operator=(PyErr&&) = default;

  // A lazy error that gets `note` (see `add_exception_note`) when its object
  // is built; no interpreter lock needed.
  PyErr&& with_note(std::string note) && {
    note_ = std::move(note);
    return std::move(*this);
  }

  // Makes it the interpreter's current exception.
  void restore() &&;
  // The exception object, built now for a lazy error.
  Ref into_object() &&;
  // The exception object, built now and kept (for notes and inspection).
  PyObject* object();

 private:
  PyErr(PyObject* type, std::string message, bool with_message)
      : lazy_type_(type), message_(std::move(message)), with_message_(with_message) {}
  explicit PyErr(Ref exception) : exception_(std::move(exception)) {}

  PyObject* lazy_type_ = nullptr;
  std::string message_;
  bool with_message_ = true;
  int os_errno_ = 0;  // nonzero for `lazy_os`
  std::string filename_;
  std::string note_;
  Ref exception_;
};

// Adds `text` to the exception's notes (`add_note`); a failure to add it is
// dropped. Needs the interpreter lock.
void add_exception_note(PyObject* exception, const std::string& text);

template <class T>
using PyResult = std::expected<T, PyErr>;
using PyStatus = std::expected<void, PyErr>;

inline std::unexpected<PyErr> raise(PyObject* type, std::string message) {
  return std::unexpected(PyErr::lazy(type, std::move(message)));
}
inline std::unexpected<PyErr> fetched() {
  return std::unexpected(PyErr::fetch());
}

// A new reference, or the pending exception when `object` is null.
inline PyResult<Ref> check(PyObject* object) {
  if (object == nullptr) return fetched();
  return Ref::steal(object);
}

// The (qualified) name of an object's type, as messages print it.
std::string type_name(PyObject* object);
std::string type_qualname(PyObject* object);
// The type's `__name__`, or "?" when none can be had.
std::string type_short_name(PyObject* object);

// The interpreter-lock guard of every entry. The thread holds the lock when
// it enters; the guard counts nested entries and, on entering, releases the
// Python references that were dropped meanwhile without the lock.
class EntryGuard {
 public:
  EntryGuard();
  ~EntryGuard();
  EntryGuard(const EntryGuard&) = delete;
  EntryGuard& operator=(const EntryGuard&) = delete;
};

// Releases the interpreter lock for its scope and takes it back on every
// path, unwinding included. No Python object may be touched inside.
class GilRelease {
 public:
  GilRelease();
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
  int saved_depth_;
};

// Takes the interpreter lock for its scope on a thread that may run with it
// or without it (inside a GilRelease), and leaves it as it was found. Inside,
// the thread counts as holding the lock outside any entry, so Python code run
// meanwhile may call into the module.
class GilHold {
 public:
  GilHold();
  ~GilHold();
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
  int saved_depth_;
};

// Records the interpreter's main thread as the one that runs signal handlers,
// and in a forked child the thread that forked; called with the interpreter
// lock held when the module is set up.
void remember_signal_thread();

// Runs the interpreter's pending signal handlers on behalf of a read in
// progress, taking the interpreter lock for the call when the thread runs
// without it (inside a GilRelease) and giving it back. Returns the exception
// a handler raised (KeyboardInterrupt for Ctrl-C) as a new reference, or
// null. On any thread but the one that runs handlers it returns null at once.
PyObject* run_pending_signal_handlers();

// Whether the calling thread is the one that runs signal handlers.
bool on_signal_thread();
// Runs the pending signal handlers now, as `run_pending_signal_handlers` does
// when a signal may be waiting; on the signal thread only.
PyObject* run_signal_handlers_now();

// Releases one strong reference from any thread: at once when this thread
// holds the interpreter lock, otherwise queued until the next entry.
void release_anywhere(PyObject* object);

// Releases the queued references; the lock must be held.
void drain_deferred_releases();

}  // namespace voq::py
