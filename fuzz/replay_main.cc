// Runs a fuzz harness without libFuzzer, so that any compiler builds it and
// the test suite replays the seed corpus and the regression inputs:
//   voq_replay_<target> PATH...
// Each PATH is an input file or a directory whose files (recursively) are
// inputs, replayed in name order. A broken invariant aborts, as under the
// fuzzer; a missing path, an unreadable file or no input at all fails.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

bool collect(const fs::path& path, std::vector<fs::path>& inputs) {
  std::error_code error;
  if (fs::is_regular_file(path, error)) {
    inputs.push_back(path);
    return true;
  }
  if (!fs::is_directory(path, error)) {
    std::fprintf(stderr, "no such input file or directory: %s\n", path.c_str());
    return false;
  }
  fs::recursive_directory_iterator it(path, error), end;
  for (; !error && it != end; it.increment(error)) {
    if (it->is_regular_file()) inputs.push_back(it->path());
  }
  if (error) {
    std::fprintf(stderr, "cannot list %s: %s\n", path.c_str(), error.message().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], inputs)) return 1;
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  std::sort(inputs.begin(), inputs.end());
  for (const fs::path& input : inputs) {
    // A buffer of exactly the input's size, as libFuzzer hands over, so that
    // a read past the end is caught.
    std::error_code error;
    std::vector<uint8_t> data(static_cast<size_t>(fs::file_size(input, error)));
    std::ifstream file(input, std::ios::binary);
    if (error || !file.read(reinterpret_cast<char*>(data.data()),
                            static_cast<std::streamsize>(data.size()))) {
      std::fprintf(stderr, "cannot read %s\n", input.c_str());
      return 1;
    }
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
