// The AVX2 and AVX-512 kernels against the baseline ones: identical
// accumulator bits for every kernel operation, dtype and kernel kind.

#include <gtest/gtest.h>

#include <algorithm>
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
// canonical NaN, argmax and argmin copy their element, and the f16 sums and
// products take theirs from the operands: those compare bit for bit.)
void canonicalise_nans(ReduceOp op, ScalarKind kind, std::byte* acc) {
  if (op != ReduceOp::Sum && op != ReduceOp::Product && op != ReduceOp::Welford) return;
  if (kind == ScalarKind::F16 && op != ReduceOp::Welford) return;
  auto fix = [&]<class F>(std::type_identity<F>, size_t offset) {
    F x;
    std::memcpy(&x, acc + offset, sizeof(F));
    if (x != x) std::memset(acc + offset, 0xFF, sizeof(F));
  };
  if (op == ReduceOp::Welford) {
    const size_t doubles = kind == ScalarKind::ComplexF32 || kind == ScalarKind::ComplexF64 ? 3 : 2;
    for (size_t i = 0; i < doubles; ++i) fix(std::type_identity<double>{}, 8 * i);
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

// Both kernel sets over the same input, each of their run and rows kinds,
// contiguous and strided (`input` holds 2 * count elements); the
// accumulators must agree bit for bit.
void expect_same_bits(const ReduceKernelSet& base, const ReduceKernelSet& wide, ReduceOp op,
                      ScalarKind kind, const std::vector<std::byte>& input, uint64_t count,
                      const char* what) {
  const uint16_t itemsize = canonical_dtype(kind).itemsize();
  const size_t bytes = meaningful_bytes(op, kind, base.acc_size);
  for (bool contiguous : {true, false}) {
    struct Kind {
      ReduceKernel ReduceKernelSet::*first;
      ReduceKernel ReduceKernelSet::*then;
      bool whole;
    };
    const Kind kinds[] = {
        {contiguous ? &ReduceKernelSet::run_contig : &ReduceKernelSet::run_strided,
         contiguous ? &ReduceKernelSet::run_contig : &ReduceKernelSet::run_strided, true},
        {contiguous ? &ReduceKernelSet::rows_init_contig : &ReduceKernelSet::rows_init_strided,
         contiguous ? &ReduceKernelSet::rows_acc_contig : &ReduceKernelSet::rows_acc_strided,
         false},
    };
    for (const Kind& kk : kinds) {
      auto a = run_twice(base.*kk.first, base.*kk.then, base, input, count, itemsize, kk.whole,
                         contiguous);
      auto b = run_twice(wide.*kk.first, wide.*kk.then, wide, input, count, itemsize, kk.whole,
                         contiguous);
      const uint64_t accs = kk.whole ? 1 : count;
      const int64_t step = kk.whole ? 0 : base.acc_size * (contiguous ? 1 : 3);
      for (uint64_t i = 0; i < accs; ++i) {
        canonicalise_nans(op, kind, a.data() + i * step);
        canonicalise_nans(op, kind, b.data() + i * step);
        ASSERT_EQ(std::memcmp(a.data() + i * step, b.data() + i * step, bytes), 0)
            << base.op_name << " " << base.dtype_name << " count " << count << " " << what
            << (contiguous ? " contig" : " strided") << (kk.whole ? " run" : " rows") << " acc "
            << i;
      }
    }
  }
}

class ReduceKernelIsa : public ::testing::TestWithParam<KernelIsa> {
 protected:
  void SetUp() override {
    const KernelIsa isa = GetParam();
    if (isa == KernelIsa::Avx2 && preferred_kernel_isa() != KernelIsa::Avx2) {
      GTEST_SKIP() << "no AVX2 on this machine";
    }
    if (isa == KernelIsa::Avx512 && !kernel_avx512_supported()) {
      GTEST_SKIP() << "no AVX-512 on this machine";
    }
  }

  // `check`(base set, wide set, op, kind) for every pair of kernel operation
  // and input kind.
  template <class Check>
  void for_each_pair(Check check) {
    for (ReduceOp op : kOps) {
      for (size_t k = 0; k < SCALAR_KIND_COUNT; ++k) {
        const auto kind = static_cast<ScalarKind>(k);
        const ReduceKernelSet* base = reduce_kernel_set_for(op, kind, KernelIsa::Baseline);
        const ReduceKernelSet* wide = reduce_kernel_set_for(op, kind, GetParam());
        ASSERT_EQ(base == nullptr, wide == nullptr);
        if (base == nullptr) continue;
        check(*base, *wide, op, kind);
        if (HasFatalFailure()) return;
      }
    }
  }
};

const char* fill_name(Fill fill) {
  switch (fill) {
    case Fill::Raw:
      return "raw bits";
    case Fill::Small:
      return "small values";
    case Fill::Zeros:
      return "signed zeros";
  }
  return "";
}

// Runs shorter than a leaf, of whole leaves with and without a tail, and
// past the pairwise split at 2048 elements: split once (4100) and again
// below it (9000). A sanitizer build takes one run that splits on two
// levels for both, whatever the leaf width.
TEST_P(ReduceKernelIsa, KernelsGiveTheBaselineBits) {
#ifndef VOQ_SANITIZER_BUILD
  constexpr uint64_t kCounts[] = {1, 32, 37, 512, 4100, 9000};
#else
  constexpr uint64_t kCounts[] = {1, 32, 37, 512, 4400};
#endif
  std::mt19937_64 rng(2024);
  for_each_pair([&](const ReduceKernelSet& base, const ReduceKernelSet& wide, ReduceOp op,
                    ScalarKind kind) {
    for (uint64_t count : kCounts) {
      for (Fill fill : {Fill::Raw, Fill::Small, Fill::Zeros}) {
        expect_same_bits(base, wide, op, kind, random_input(rng, kind, 2 * count, fill), count,
                         fill_name(fill));
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  });
}

// Every length from 1 to two contiguous leaf widths plus one: runs shorter
// than a vector, a leaf part of one and of two groups, and every tail.
TEST_P(ReduceKernelIsa, EveryShortLengthGivesTheBaselineBits) {
  std::mt19937_64 rng(77);
  for_each_pair([&](const ReduceKernelSet& base, const ReduceKernelSet& wide, ReduceOp op,
                    ScalarKind kind) {
    const uint64_t longest = 2 * std::max(base.width_contig, base.width_strided) + 1;
    for (uint64_t count = 1; count <= longest; ++count) {
      for (Fill fill : {Fill::Raw, Fill::Small, Fill::Zeros}) {
        expect_same_bits(base, wide, op, kind, random_input(rng, kind, 2 * count, fill), count,
                         fill_name(fill));
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  });
}

// One NaN (quiet or signalling, either sign) among small values, at every
// position of runs of two leaf widths plus one, so in every lane of the
// leaf's vectors and in the tail.
TEST_P(ReduceKernelIsa, NanInEveryLaneGivesTheBaselineBits) {
  std::mt19937_64 rng(5);
  for_each_pair([&](const ReduceKernelSet& base, const ReduceKernelSet& wide, ReduceOp op,
                    ScalarKind kind) {
    if (kind != ScalarKind::F16 && kind != ScalarKind::F32 && kind != ScalarKind::F64) return;
    const uint16_t itemsize = canonical_dtype(kind).itemsize();
    const uint64_t count = 2 * base.width_contig + 1;
    for (uint64_t at = 0; at < count; ++at) {
      std::vector<std::byte> input = random_input(rng, kind, 2 * count, Fill::Small);
      // The NaN at position `at` of the contiguous and of the strided run.
      for (uint64_t place : {at, 2 * at}) {
        const bool quiet = (rng() & 1) != 0;
        const bool negative = (rng() & 1) != 0;
        if (kind == ScalarKind::F16) {
          const uint16_t nan = (negative ? 0xFC00 : 0x7C00) | (quiet ? 0x0200 : 0) | 0x15;
          std::memcpy(input.data() + place * itemsize, &nan, 2);
        } else if (kind == ScalarKind::F32) {
          const uint32_t nan =
              (negative ? 0xFF800000u : 0x7F800000u) | (quiet ? 0x00400000u : 0) | 0x1234;
          std::memcpy(input.data() + place * itemsize, &nan, 4);
        } else {
          const uint64_t nan = (negative ? 0xFFF0000000000000u : 0x7FF0000000000000u) |
                               (quiet ? 0x0008000000000000u : 0) | 0x1234;
          std::memcpy(input.data() + place * itemsize, &nan, 8);
        }
      }
      expect_same_bits(base, wide, op, kind, input, count, "one NaN");
      if (::testing::Test::HasFatalFailure()) return;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Wide, ReduceKernelIsa, ::testing::Values(KernelIsa::Avx2, KernelIsa::Avx512),
                         [](const ::testing::TestParamInfo<KernelIsa>& info) {
                           return info.param == KernelIsa::Avx2 ? "Avx2" : "Avx512";
                         });

}  // namespace
}  // namespace voq
