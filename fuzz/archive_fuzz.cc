// The archive open from any bytes, in both validations, from a reader (the
// sections copied) and from a memory map, each followed by a full read and a
// region read. Copied and mapped opens must agree on success and on every
// value or failure they read, and the region must match the full read.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "archive/archive_testing.h"
#include "archive/open.h"
#include "fuzz_support.h"

namespace voq::fuzz {
namespace {

// The largest array a run reads in full.
constexpr uint64_t FULL_READ_LIMIT = uint64_t{16} << 20;

// A memory file holding the current input, so that the mapped open and the
// file open see exactly the bytes the reader does.
const std::string& input_file_path(std::span<const uint8_t> bytes) {
  static const int fd = memfd_create("voq_fuzz_archive", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0) broken("memfd");
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n =
        pwrite(fd, bytes.data() + written, bytes.size() - written, static_cast<off_t>(written));
    if (n <= 0) broken("memfd write");
    written += static_cast<size_t>(n);
  }
  return path;
}

struct OpenOutcome {
  std::optional<std::string> error;  // nothing when the open succeeded
  ReadOutcome full;
  ReadOutcome region;
};

OpenOutcome open_and_read(Result<Compact> opened) {
  OpenOutcome out;
  if (!opened) {
    out.error = opened.error().message();
    return out;
  }
  const std::span<const uint64_t> shape = opened->shape();
  uint64_t count = 1;
  bool small = true;
  for (uint64_t e : shape) small = small && !__builtin_mul_overflow(count, e, &count);
  small = small && count <= FULL_READ_LIMIT / opened->dtype().itemsize();
  // A few elements from a third of the way in along every dimension.
  Region region = Region::with_len(shape.size());
  for (size_t d = 0; d < shape.size(); ++d) {
    const uint64_t begin = shape[d] / 3;
    region[d] = Range{begin, std::min(shape[d], begin + 2)};
  }
  out.region = read_region_bytes(*opened, region.span());
  if (!small) return out;
  out.full = read_region_bytes(*opened, full_region(shape).span());
  if (out.full.kind == ReadOutcome::Kind::Ok && out.region.kind == ReadOutcome::Kind::Ok) {
    // The region's bytes, picked out of the full read.
    const uint64_t itemsize = opened->dtype().itemsize();
    std::vector<std::byte> expected;
    const size_t n = shape.size();
    std::vector<uint64_t> index(n);
    for (size_t d = 0; d < n; ++d) index[d] = region[d].begin;
    bool empty = false;
    for (size_t d = 0; d < n; ++d) empty = empty || region[d].begin == region[d].end;
    while (!empty) {
      uint64_t flat = 0;
      for (size_t d = 0; d < n; ++d) flat = flat * shape[d] + index[d];
      const auto* item = out.full.bytes.data() + flat * itemsize;
      expected.insert(expected.end(), item, item + itemsize);
      size_t d = n;
      while (d > 0 && ++index[d - 1] == region[d - 1].end) {
        index[d - 1] = region[d - 1].begin;
        --d;
      }
      if (d == 0) break;
    }
    if (expected != out.region.bytes) broken("a region read differs from the full read");
  }
  return out;
}

void compare(const OpenOutcome& a, const OpenOutcome& b, std::string_view names) {
  if (a.error.has_value() != b.error.has_value()) {
    broken("opens disagree on success",
           std::string(names) + ": " + a.error.value_or("ok") + " / " + b.error.value_or("ok"));
  }
  if (a.error) return;
  if (a.full != b.full) {
    broken("full reads disagree",
           std::string(names) + ": " + a.full.describe() + " / " + b.full.describe());
  }
  if (a.region != b.region) {
    broken("region reads disagree",
           std::string(names) + ": " + a.region.describe() + " / " + b.region.describe());
  }
}

}  // namespace
}  // namespace voq::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace voq;
  using namespace voq::fuzz;
  const std::span<const uint8_t> bytes(data, size);
  const std::string& path = input_file_path(bytes);
  for (bool strict : {true, false}) {
    testing::MemorySource source(testing::ByteVec(reinterpret_cast<const std::byte*>(data),
                                                  reinterpret_cast<const std::byte*>(data) + size));
    BufferedReader reader(source);
    const OpenOutcome copied = open_and_read(open_archive_from_reader(reader, size, {}, strict));
    const OpenOutcome from_file = open_and_read(open_archive_from_file(path, 0, size, {}, strict));
    const OpenOutcome mapped = open_and_read(open_archive_mapped(path, 0, size, {}, strict));
    compare(copied, from_file, "reader/file");
    // Records are used in place from a map, so a locations section at an
    // offset that is not a multiple of 8 opens only when copied.
    if (!(mapped.error == "data section offset is not properly aligned" && !from_file.error)) {
      compare(from_file, mapped, "file/mapped");
    }
  }
  return 0;
}
