// Opening a `.voq` archive as a `Compact` storage, from a path (its
// compressed data copied into memory, or left in a shared memory map of the
// file) or from any buffered reader.
//
// All three run the same checks in the same order; the first failure ends
// the open, and nothing of a failed open survives. A section that ends past
// the source's end is refused on every road, whatever `len` claims.
// `interrupt`, when given, is polled while large sections are read and
// scanned; its error ends the open. Strict validation adds a scan of every
// block location; a minimal open accepts locations outside the data section,
// which then fail when their block is decoded or copied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive/byte_io.h"
#include "error.h"
#include "storage/compact.h"
#include "storage/params.h"
#include "util/interrupt_poll.h"

namespace voq {

// The archive occupies [offset, offset + len) of the file at `path`. The
// file is closed before the call returns. The archive's block shape replaces
// whatever `params` give for it and is pinned in every dimension; the other
// params are resolved as for any compact storage.
Result<Compact> open_archive_from_file(const std::string& path, uint64_t offset, uint64_t len,
                                       ArrayParams params, bool strict,
                                       InterruptPoll* interrupt = nullptr);

// As open_archive_from_file, but the whole file is mapped read-only once and
// the storage's data and block locations are windows of that map, which
// lives as long as the storage (and anything that holds it).
Result<Compact> open_archive_mapped(const std::string& path, uint64_t offset, uint64_t len,
                                    ArrayParams params, bool strict,
                                    InterruptPoll* interrupt = nullptr);

// The archive starts at the reader's position; `len` is its length when
// known, else it ends at the source's end (found by seeking there and back).
// The sections are copied into memory. The reader is left wherever the open
// stopped.
Result<Compact> open_archive_from_reader(BufferedReader& reader, std::optional<uint64_t> len,
                                         ArrayParams params, bool strict,
                                         InterruptPoll* interrupt = nullptr);

// As open_archive_from_reader, for a reader whose end may be unknown (a pipe
// cannot seek). `held`, when known, is how many bytes the reader has from its
// position on: no section may end past them, and without `len` the archive
// ends there. With neither, the archive runs as far as its section
// references say, and a reader cut short fails with the short-read error.
// Without `held` the reader takes nothing from its source past the archive's
// end (nor past `len`): the bytes after the archive stay in the source.
Result<Compact> open_archive_from_stream(BufferedReader& reader, std::optional<uint64_t> len,
                                         std::optional<uint64_t> held, ArrayParams params,
                                         bool strict, InterruptPoll* interrupt = nullptr);

// How many bytes the reader has from its position on: it is moved to its end
// and back.
IoResult<uint64_t> bytes_to_end(BufferedReader& reader);

}  // namespace voq
