#include "array.h"

#include <vector>

namespace voq {

std::optional<EncodedBlocks> Storage::encoded_blocks() const {
  return std::nullopt;
}

std::optional<std::span<const std::byte>> Storage::memory_range() const {
  return std::nullopt;
}

ArrayMeta compute_array_meta(const Storage& storage) {
  std::span<const uint64_t> shape = storage.shape();
  if (shape.size() > NDIM_MAX) [[unlikely]] {
    panic(too_many_dimensions_error(shape.size()).message());
  }
  return ArrayMeta{storage.dtype(), clone_params_hint(storage.params()), Dims::from(shape)};
}

namespace {

// Releasing the root of a long chain would otherwise recurse once per node
// (each storage's destructor releases its inputs). While one release is
// running on this thread, objects whose last handle goes are queued and
// destroyed in a loop. The queue is a list threaded through the objects'
// `next_release_` links: it cannot fail to grow inside a noexcept release.
struct PendingReleases {
  std::shared_ptr<const ArrayObject> head;
  bool draining = false;
  ~PendingReleases();
};
// Trivially destructible, so it stays readable after the list is gone: a
// handle in a static or thread_local destroyed after the list (at thread or
// process exit) must not queue into a destroyed vector.
thread_local bool pending_releases_gone = false;
PendingReleases::~PendingReleases() {
  pending_releases_gone = true;
}

}  // namespace

void ArrayRef::release(std::shared_ptr<const ArrayObject>&& object) noexcept {
  // A moved-from handle, or one that is not the last: nothing to queue, and
  // the thread's queue is not touched (the handles that op construction
  // copies and drops are mostly these). Should another thread drop the last
  // other handle at the same moment, this reset destroys the object, and its
  // inputs' releases start a queue of their own here.
  if (!object) return;
  if (object.use_count() > 1) {
    object.reset();
    return;
  }
  thread_local PendingReleases pending;
  if (pending_releases_gone) {
    object.reset();  // recursive, but only during exit
    return;
  }
  if (pending.draining) {
    // Only the sole owner may touch the link: with one owner left (this
    // handle) no other thread can reach the object. An object still shared
    // is merely let go; should another thread drop its last handle at the
    // same moment and this reset destroy it, its inputs queue here all the
    // same, as draining is set.
    if (object.use_count() == 1) {
      object->next_release_ = std::move(pending.head);
      pending.head = std::move(object);
    } else {
      object.reset();
    }
    return;
  }
  pending.draining = true;
  object.reset();
  while (pending.head) {
    std::shared_ptr<const ArrayObject> next = std::move(pending.head);
    pending.head = std::move(next->next_release_);
    next.reset();
  }
  pending.draining = false;
}

ArrayRef::ArrayRef(std::shared_ptr<const ArrayObject> object) : object_(std::move(object)) {
  VOQ_ASSERT(object_ != nullptr, "ArrayRef over no object");
}

ArrayRef& ArrayRef::operator=(const ArrayRef& other) {
  if (this != &other) {
    std::shared_ptr<const ArrayObject> old = std::move(object_);
    object_ = other.object_;
    release(std::move(old));
  }
  return *this;
}

ArrayRef& ArrayRef::operator=(ArrayRef&& other) noexcept {
  if (this != &other) {
    std::shared_ptr<const ArrayObject> old = std::move(object_);
    object_ = std::move(other.object_);
    release(std::move(old));
  }
  return *this;
}

ArrayRef::~ArrayRef() {
  release(std::move(object_));
}

namespace {

// Every storage reads its inputs through their handles, so a read of a chain
// recurses once per level. Refusing chains deeper than this keeps a read from
// overflowing the stack of any thread (about 650 bytes a level for views).
constexpr uint32_t MAX_READ_DEPTH = 2000;
thread_local uint32_t read_depth = 0;

struct ReadDepthGuard {
  ReadDepthGuard() { ++read_depth; }
  ~ReadDepthGuard() { --read_depth; }
};

}  // namespace

Result<StridedBuf> ArrayRef::read(std::span<const Range> region, ReadContext& ctx,
                                  StridedBuf* out) const {
  if (read_depth >= MAX_READ_DEPTH) [[unlikely]] {
    return fail(ErrorKind::InvalidArgument,
                "the chain of arrays is too deep to read: more than {} nested arrays; compact a "
                "part of it first",
                MAX_READ_DEPTH);
  }
  ReadDepthGuard guard;
  return as_storage().read(region, ctx, out);
}

StorageDescription ArrayRef::describe() const {
  return {"Any", {&as_storage()}};
}

std::optional<EncodedBlocks> ArrayRef::encoded_blocks() const {
  return as_storage().encoded_blocks();
}

std::optional<std::span<const std::byte>> ArrayRef::memory_range() const {
  return as_storage().memory_range();
}

}  // namespace voq
