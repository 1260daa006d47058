/*
 * Turns a borrowed params view into a record that owns its parts.
 */
#include "storage/storage_params.h"

namespace voq {

StorageParams clone_params_hint(const StorageParamsView& params) {
  return StorageParams{params.shared, params.hint, params.flags};
}

}  // namespace voq
