// The working state of one read, passed down through every storage's read.
#pragma once

#include <memory>

#include "util/buf_pool.h"

struct ZSTD_DCtx_s;

namespace voq {

namespace read_context_detail {
struct FreeDCtx {
  void operator()(ZSTD_DCtx_s* dctx) const;
};
}  // namespace read_context_detail

using ZstdDCtx = std::unique_ptr<ZSTD_DCtx_s, read_context_detail::FreeDCtx>;

// The working state of one read: the pool every scratch and output buffer of
// the read comes from, and a decompression context. Serves one read at a
// time; kept between reads so its pooled blocks are reused.
class ReadContext {
 public:
  // Zstandard failing to make a context is an internal failure.
  ReadContext();
  ReadContext(ReadContext&&) = default;
  ReadContext& operator=(ReadContext&&) = default;
  ~ReadContext();

  BufPool& pool() { return *pool_; }
  ZSTD_DCtx_s* dctx() { return dctx_.get(); }

 private:
  // The pool is heap-held so that pooled buffers keep a stable pool reference
  // when the context moves.
  std::unique_ptr<BufPool> pool_;
  ZstdDCtx dctx_;
};

}  // namespace voq
