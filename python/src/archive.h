// Reading and writing `.voq` archives from Python: by path (the interpreter
// lock released) or through any seekable file-like object.
#pragma once

#include "util/py.h"

#include "util/call.h"

namespace voq::py {

// read_array(path_or_reader, *, params=None, offset=None, len=None, mmap=False,
// validation=None)
PyResult<Ref> bind_read_array(const BoundArgs& args);
// write_array(array, path_or_writer, *, append=False, params=None), also
// `Array.write_to`.
PyResult<Ref> bind_write_array(const BoundArgs& args);

}  // namespace voq::py
