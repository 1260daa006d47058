#include "util/py.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "util/signal_watch.h"

namespace voq::py {

namespace {

// Per thread: the number of entries in progress, or -1 while the thread runs
// without the interpreter lock inside a GilRelease (no entry may start then).
thread_local int tls_entry_depth = 0;

struct DeferredReleases {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> pending{false};  // lets every entry skip the mutex when empty
};

// Never destroyed: it may be used by storages released during process exit.
DeferredReleases& deferred() {
  static DeferredReleases* queue = new DeferredReleases();
  return *queue;
}

PyObject* raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
#endif
}

void set_raised_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception);
#else
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception)));
  PyObject* traceback = PyException_GetTraceback(exception);
  PyErr_Restore(type, exception, traceback);
#endif
}

}  // namespace

PyErr PyErr::fetch() {
  PyObject* exception = raised_exception();
  if (exception == nullptr) {
    return lazy(PyExc_SystemError, "error return without exception set");
  }
  return PyErr(Ref::steal(exception));
}

PyObject* PyErr::object() {
  if (!exception_) {
    Ref message;
    if (with_message_) {
      message = Ref::steal(
          PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size())));
    }
    PyObject* created = nullptr;
    if (!with_message_) {
      created = PyObject_CallNoArgs(lazy_type_);
    } else if (os_errno_ != 0) {
      Ref filename = Ref::steal(PyUnicode_DecodeFSDefaultAndSize(
          filename_.data(), static_cast<Py_ssize_t>(filename_.size())));
      if (message && filename) {
        created = PyObject_CallFunction(lazy_type_, "iOO", os_errno_, message.get(),
                                        filename.get());
      }
    } else if (message) {
      created = PyObject_CallOneArg(lazy_type_, message.get());
    }
    if (created == nullptr) {
      // Building the exception failed (out of memory): that failure stands in.
      created = raised_exception();
    }
    exception_ = Ref::steal(created);
    if (!note_.empty()) add_exception_note(exception_.get(), note_);
  }
  return exception_.get();
}

void add_exception_note(PyObject* exception, const std::string& text) {
  Ref note = Ref::steal(PyUnicode_FromString(text.c_str()));
  Ref method = Ref::steal(PyUnicode_FromString("add_note"));
  if (!note || !method) {
    PyErr_Clear();
    return;
  }
  Ref result = Ref::steal(PyObject_CallMethodOneArg(exception, method.get(), note.get()));
  if (!result) PyErr_Clear();
}

void PyErr::restore() && {
  object();
  set_raised_exception(exception_.release());
}

Ref PyErr::into_object() && {
  object();
  return std::move(exception_);
}

std::string type_name(PyObject* object) {
  return Py_TYPE(object)->tp_name;
}

std::string type_qualname(PyObject* object) {
  Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(object)));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return Py_TYPE(object)->tp_name;
  }
  return text;
}

std::string type_short_name(PyObject* object) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(object)));
  const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return text;
}

EntryGuard::EntryGuard() {
  if (tls_entry_depth < 0) {
    Py_FatalError("voq: entered the module while the interpreter lock was released");
  }
  ++tls_entry_depth;
  drain_deferred_releases();
}

EntryGuard::~EntryGuard() {
  --tls_entry_depth;
}

GilRelease::GilRelease() : state_(PyEval_SaveThread()), saved_depth_(tls_entry_depth) {
  tls_entry_depth = -1;
}

GilRelease::~GilRelease() {
  tls_entry_depth = saved_depth_;
  PyEval_RestoreThread(state_);
}

GilHold::GilHold() : state_(PyGILState_Ensure()), saved_depth_(tls_entry_depth) {
  if (saved_depth_ < 0) tls_entry_depth = 0;
}

GilHold::~GilHold() {
  tls_entry_depth = saved_depth_;
  PyGILState_Release(state_);
}

namespace {
std::atomic<unsigned long> signal_thread{0};

// A child forked from any thread runs its signal handlers on that thread, the
// only one it has: the interpreter makes it the main thread.
void fork_child_handles_signals() {
  signal_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
}
}  // namespace

void remember_signal_thread() {
  // Registered once for the process. Should that fail (no memory), a child
  // forked from another thread than the main one only polls less.
  static const int at_fork = pthread_atfork(nullptr, nullptr, &fork_child_handles_signals);
  (void)at_fork;
  // The module may be imported on another thread: ask `threading`, and fall
  // back on the importing thread when that fails.
  unsigned long ident = PyThread_get_thread_ident();
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr))
                       : Ref();
  Ref main_ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
  const unsigned long found = main_ident ? PyLong_AsUnsignedLong(main_ident.get()) : 0;
  if (PyErr_Occurred()) {
    PyErr_Clear();
  } else if (found != 0) {
    ident = found;
  }
  signal_thread.store(ident, std::memory_order_relaxed);
  learn_interpreter_signal_handler();
}

bool on_signal_thread() {
  return PyThread_get_thread_ident() == signal_thread.load(std::memory_order_relaxed);
}

PyObject* run_pending_signal_handlers() {
  if (!on_signal_thread()) return nullptr;
  // Taking the lock costs a busy Python thread's whole switch interval: only
  // when a signal may be waiting.
  if (!signal_check_due()) return nullptr;
  return run_signal_handlers_now();
}

PyObject* run_signal_handlers_now() {
  // A handler may call into the module.
  GilHold locked;
  learn_interpreter_signal_handler();
  PyObject* raised = PyErr_CheckSignals() < 0 ? raised_exception() : nullptr;
  full_signal_check_done();
  return raised;
}

void release_anywhere(PyObject* object) {
  if (object == nullptr) return;
  if (tls_entry_depth >= 0 && PyGILState_Check()) {
    Py_DECREF(object);
    return;
  }
  DeferredReleases& queue = deferred();
  std::lock_guard lock(queue.mutex);
  queue.objects.push_back(object);
  queue.pending.store(true, std::memory_order_release);
}

void drain_deferred_releases() {
  DeferredReleases& queue = deferred();
  if (!queue.pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> pending;
  {
    std::lock_guard lock(queue.mutex);
    pending.swap(queue.objects);
    queue.pending.store(false, std::memory_order_relaxed);
  }
  // Released outside the mutex: a release may run arbitrary Python code.
  for (PyObject* object : pending) Py_DECREF(object);
}

}  // namespace voq::py
