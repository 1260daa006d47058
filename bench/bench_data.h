// The data the benchmarks run on: 64 MiB of f64 samples of a sine plus small
// noise, the smooth kind arrays mostly hold, whose high bytes repeat and low
// bytes do not.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

namespace voq::bench {

inline constexpr uint64_t kSmoothF64Bytes = uint64_t{64} << 20;
inline constexpr uint64_t kSmoothF64Items = kSmoothF64Bytes / sizeof(double);

// The bytes of the data (`Byte`: std::byte or uint8_t), built once, on first
// use, and the same on every run.
template <class Byte = std::byte>
const std::vector<Byte>& smooth_f64_data() {
  static const std::vector<Byte> data = [] {
    std::vector<Byte> bytes(kSmoothF64Bytes);
    std::mt19937_64 rng(2024);
    std::uniform_real_distribution<double> noise(-1e-3, 1e-3);
    for (uint64_t i = 0; i < kSmoothF64Items; ++i) {
      const double x = 1000.0 * std::sin(2.0 * std::numbers::pi * double(i) / 4096.0) + noise(rng);
      std::memcpy(bytes.data() + i * sizeof x, &x, sizeof x);
    }
    return bytes;
  }();
  return data;
}

}  // namespace voq::bench
