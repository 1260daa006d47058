// A reference to an object that lives outside the library (a host
// language's array, say), held by a storage to keep that object's memory
// alive.
#pragma once

#include <utility>

namespace voq {

// Owns one opaque reference: the release function runs exactly once, when
// the owning `ExternalRef` is destroyed or reset (never for a moved-from or
// empty one). The function must not fail and must be safe to call from any
// thread: storages are released wherever their last handle goes, possibly on
// a thread that may not touch the object's owner directly.
class ExternalRef {
 public:
  using ReleaseFn = void (*)(void* object);

  ExternalRef() = default;
  ExternalRef(void* object, ReleaseFn release) : object_(object), release_(release) {}
  ExternalRef(ExternalRef&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)),
        release_(std::exchange(other.release_, nullptr)) {}
  ExternalRef& operator=(ExternalRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  ExternalRef(const ExternalRef&) = delete;
  ExternalRef& operator=(const ExternalRef&) = delete;
  ~ExternalRef() { reset(); }

  void* get() const { return object_; }
  bool empty() const { return release_ == nullptr; }

  // Releases the reference now; the handle is empty afterwards.
  void reset() noexcept {
    ReleaseFn release = std::exchange(release_, nullptr);
    void* object = std::exchange(object_, nullptr);
    if (release != nullptr) release(object);
  }

 private:
  void* object_ = nullptr;
  ReleaseFn release_ = nullptr;
};

}  // namespace voq
