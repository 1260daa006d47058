// The clamp kernels: three kinds of bounds over the 12 real kinds.
#include <type_traits>

#include "ops/unary/unary_kernels.h"

namespace voq {
namespace {

using namespace unary;

// The tables have static storage, so the pointers returned below stay valid for the whole program
// and need no release.
template <class T, ClampKind Kind>
inline constexpr KernelSet clamp_set = unary_kernel_set<T, T, ClampOp<T, Kind>>();

template <class T>
const KernelSet* clamp_set_of(ClampKind bounds) {
  switch (bounds) {
    case ClampKind::Max:
      return &clamp_set<T, ClampKind::Max>;
    case ClampKind::Min:
      return &clamp_set<T, ClampKind::Min>;
    case ClampKind::MinMax:
      return &clamp_set<T, ClampKind::MinMax>;
  }
  return nullptr;
}

}  // namespace

const KernelSet* clamp_kernel_set(ClampKind bounds, ScalarKind kind) {
  return visit_scalar_kind(kind, [bounds]<class T>(std::type_identity<T>) -> const KernelSet* {
    // The choice is made at compile time, so ClampOp is not instantiated for complex types, which
    // have no order.
    if constexpr (std::is_same_v<T, c64> || std::is_same_v<T, c128>) {
      return nullptr;
    } else if constexpr (std::is_same_v<T, bool>) {
      // A stored bool byte may hold 7, so it is loaded as BoolByte and not as a C++ bool.
      return clamp_set_of<BoolByte>(bounds);
    } else {
      return clamp_set_of<T>(bounds);
    }
  });
}

}  // namespace voq
