// The AVX2 and AVX-512 kernels against the baseline ones: identical
// accumulator bits for every kernel operation, dtype and kernel kind.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ops/reduction/reduce_kernel.h"

namespace voq {
namespace {

constexpr ReduceOp kOps[] = {ReduceOp::Sum,    ReduceOp::Product, ReduceOp::Welford,
                             ReduceOp::ArgMax, ReduceOp::ArgMin,  ReduceOp::Max,
                             ReduceOp::Min,    ReduceOp::All,     ReduceOp::Any};

// Raw random bits (NaNs of every payload, infinities, subnormals); small
// integers in the dtype (long NaN-free stretches with many ties); or zeros of
// both signs (a zero extreme, whose sign the lane order fixes).
enum class Fill { Raw, Small, Zeros };

std::vector<std::byte> random_input(std::mt19937_64& rng, ScalarKind kind, uint64_t count,
                                    Fill fill) {
  const uint16_t itemsize = canonical_dtype(kind).itemsize();
  std::vector<std::byte> bytes(count * itemsize);
  for (uint64_t i = 0; i < count; ++i) {
    std::byte* at = bytes.data() + i * itemsize;
    if (fill == Fill::Raw) {
      for (uint16_t b = 0; b < itemsize; ++b) at[b] = std::byte(rng() & 0xFF);
      continue;
    }
    const int value = fill == Fill::Zeros ? 0 : static_cast<int>(rng() % 7) - 3;
    const float sign = fill == Fill::Zeros && (rng() & 1) != 0 ? -1.0f : 1.0f;
    visit_scalar_kind(kind, [&]<class T>(std::type_identity<T>) {
      T x{};
      if constexpr (std::is_same_v<T, f16>) {
        x = f16::from_float(sign * static_cast<float>(value));
      } else if constexpr (std::is_floating_point_v<T>) {
        x = static_cast<T>(sign * static_cast<float>(value));
      } else if constexpr (std::is_same_v<T, c64> || std::is_same_v<T, c128>) {
        x = {static_cast<decltype(x.re)>(value), static_cast<decltype(x.re)>(value % 2)};
      } else if constexpr (std::is_same_v<T, bool>) {
        x = value > 0;
      } else {
        x = static_cast<T>(value);
      }
      std::memcpy(at, &x, sizeof(T));
    });
  }
  return bytes;
}

// The bytes of accumulator k that hold data (an ArgAccumulator's padding
// after a narrow value holds none).
size_t meaningful_bytes(ReduceOp op, ScalarKind kind, uint16_t acc_size) {
  if (op == ReduceOp::ArgMax || op == ReduceOp::ArgMin) {
    return 8 + canonical_dtype(kind).itemsize();
  }
  return acc_size;
}

// Which NaN an arithmetic result carries when both operands are NaN is
// left open by IEEE 754 and depends on the operand order the compiler picks
// for a commutative operation, in either build: float sums, products and
// Welford states compare with every NaN as one value. (Max and min give the
// canonical NaN, argmax and argmin copy their element: those compare bit for
// bit.)
void canonicalise_nans(ReduceOp op, ScalarKind kind, std::byte* acc) {
  if (op != ReduceOp::Sum && op != ReduceOp::Product && op != ReduceOp::Welford) return;
  auto fix = [&]<class F>(std::type_identity<F>, size_t offset) {
    F x;
    std::memcpy(&x, acc + offset, sizeof(F));
    if (x != x) std::memset(acc + offset, 0xFF, sizeof(F));
  };
  auto fix_f16 = [&](size_t offset) {
    uint16_t h;
    std::memcpy(&h, acc + offset, 2);
    if ((h & 0x7FFF) > 0x7C00) std::memset(acc + offset, 0xFF, 2);
  };
  if (op == ReduceOp::Welford) {
    const size_t doubles = kind == ScalarKind::ComplexF32 || kind == ScalarKind::ComplexF64 ? 3 : 2;
    for (size_t i = 0; i < doubles; ++i) fix(std::type_identity<double>{}, 8 * i);
  } else if (kind == ScalarKind::F16) {
    fix_f16(0);
  } else if (kind == ScalarKind::F32 || kind == ScalarKind::ComplexF32) {
    for (size_t i = 0; i < (kind == ScalarKind::F32 ? 1u : 2u); ++i) {
      fix(std::type_identity<float>{}, 4 * i);
    }
  } else if (kind == ScalarKind::F64 || kind == ScalarKind::ComplexF64) {
    for (size_t i = 0; i < (kind == ScalarKind::F64 ? 1u : 2u); ++i) {
      fix(std::type_identity<double>{}, 8 * i);
    }
  }
}

// Runs `kernel` twice (initialising at index base 0, then accumulating at
// index base `count`) over the same input, and returns the accumulators.
std::vector<std::byte> run_twice(ReduceKernel first, ReduceKernel then, const ReduceKernelSet& set,
                                 const std::vector<std::byte>& input, uint64_t count,
                                 uint16_t itemsize, bool whole, bool contiguous) {
  const int64_t spacing = contiguous ? 1 : 2;
  const int64_t acc_stride = whole ? 0 : set.acc_size * (contiguous ? 1 : 3);
  std::vector<uint64_t> acc_words((count * 3 * set.acc_size) / 8 + 4, 0x5A5A5A5A5A5A5A5Au);
  auto* acc = reinterpret_cast<std::byte*>(acc_words.data());
  ReduceRunArgs args{input.data(),
                     input.size(),
                     acc,
                     acc_words.size() * 8,
                     count,
                     spacing * itemsize,
                     acc_stride,
                     1,
                     0,
                     whole,
                     contiguous};
  first(nullptr, args);
  args.index_base = args.count;
  then(nullptr, args);
  return std::vector<std::byte>(acc, acc + acc_words.size() * 8);
}

class ReduceKernelIsa : public ::testing::TestWithParam<KernelIsa> {};

TEST_P(ReduceKernelIsa, KernelsGiveTheBaselineBits) {
  const KernelIsa isa = GetParam();
  if (isa == KernelIsa::Avx2 && preferred_kernel_isa() != KernelIsa::Avx2) {
    GTEST_SKIP() << "no AVX2 on this machine";
  }
  if (isa == KernelIsa::Avx512 && !kernel_avx512_supported()) {
    GTEST_SKIP() << "no AVX-512 on this machine";
  }
  std::mt19937_64 rng(2024);
  for (ReduceOp op : kOps) {
    for (size_t k = 0; k < SCALAR_KIND_COUNT; ++k) {
      const auto kind = static_cast<ScalarKind>(k);
      const ReduceKernelSet* base = reduce_kernel_set_for(op, kind, KernelIsa::Baseline);
      const ReduceKernelSet* wide = reduce_kernel_set_for(op, kind, isa);
      ASSERT_EQ(base == nullptr, wide == nullptr);
      if (base == nullptr) continue;
      const uint16_t itemsize = canonical_dtype(kind).itemsize();
      const size_t bytes = meaningful_bytes(op, kind, base->acc_size);
      for (uint64_t count : {1u, 32u, 37u, 512u, 4100u, 9000u}) {
        for (Fill fill : {Fill::Raw, Fill::Small, Fill::Zeros}) {
          const std::vector<std::byte> input = random_input(rng, kind, 2 * count, fill);
          for (bool contiguous : {true, false}) {
            struct Kind {
              ReduceKernel ReduceKernelSet::*first;
              ReduceKernel ReduceKernelSet::*then;
              bool whole;
            };
            const Kind kinds[] = {
                {contiguous ? &ReduceKernelSet::run_contig : &ReduceKernelSet::run_strided,
                 contiguous ? &ReduceKernelSet::run_contig : &ReduceKernelSet::run_strided, true},
                {contiguous ? &ReduceKernelSet::rows_init_contig
                            : &ReduceKernelSet::rows_init_strided,
                 contiguous ? &ReduceKernelSet::rows_acc_contig
                            : &ReduceKernelSet::rows_acc_strided,
                 false},
            };
            for (const Kind& kk : kinds) {
              auto a = run_twice(base->*kk.first, base->*kk.then, *base, input, count, itemsize,
                                 kk.whole, contiguous);
              auto b = run_twice(wide->*kk.first, wide->*kk.then, *wide, input, count, itemsize,
                                 kk.whole, contiguous);
              const uint64_t accs = kk.whole ? 1 : count;
              const int64_t step = kk.whole ? 0 : base->acc_size * (contiguous ? 1 : 3);
              for (uint64_t i = 0; i < accs; ++i) {
                canonicalise_nans(op, kind, a.data() + i * step);
                canonicalise_nans(op, kind, b.data() + i * step);
                ASSERT_EQ(std::memcmp(a.data() + i * step, b.data() + i * step, bytes), 0)
                    << base->op_name << " " << base->dtype_name << " count " << count
                    << " fill " << static_cast<int>(fill) << (contiguous ? " contig" : " strided")
                    << (kk.whole ? " run" : " rows") << " acc " << i;
              }
            }
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Wide, ReduceKernelIsa, ::testing::Values(KernelIsa::Avx2, KernelIsa::Avx512),
                         [](const ::testing::TestParamInfo<KernelIsa>& info) {
                           return info.param == KernelIsa::Avx2 ? "Avx2" : "Avx512";
                         });

}  // namespace
}  // namespace voq
