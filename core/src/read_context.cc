#include "read_context.h"

#include <zstd.h>

#include "panic.h"
#include "util/text.h"

namespace voq {

namespace read_context_detail {
void FreeDCtx::operator()(ZSTD_DCtx_s* dctx) const {
  ZSTD_freeDCtx(dctx);
}
}  // namespace read_context_detail

ReadContext::ReadContext() : pool_(std::make_unique<BufPool>()), dctx_(ZSTD_createDCtx()) {
  if (!dctx_) panic("zstd returned null pointer when creating new context");
  size_t rc = ZSTD_DCtx_loadDictionary(dctx_.get(), nullptr, 0);
  if (ZSTD_isError(rc)) {
    panic(format("failed to load an empty dictionary into a zstd context: {}",
                 ZSTD_getErrorName(rc)));
  }
}

// The decompression context goes first, then the pooled buffers.
ReadContext::~ReadContext() {
  dctx_.reset();
}

}  // namespace voq
