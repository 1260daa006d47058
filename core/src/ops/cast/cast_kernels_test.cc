/*
 * Checks the cast kernels bit for bit in two ways. A sweep runs the supported pairs through the
 * four contiguity variants at many run lengths and strides and compares them with reference_cast;
 * the boundary tables spell out source and target bits by hand and hold both the reference and the
 * kernels to them. Both ways go through for_each_loop_build, which flips the process-wide AVX2
 * switch, so they share that state and leave it on where the processor allows. Two further tests
 * pin down the conversion matrix and which pairs share a kernel set.
 */
#include "ops/cast/cast_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ops/cast/cast_reference_testing.h"

namespace voq {
namespace {

using testing::reference_cast;

// The array is sized by SCALAR_KIND_COUNT, so a kind missing from this list would not fail to
// compile: the last entry would silently be the zero-valued kind. Extend the list together with
// the enum.
constexpr std::array<ScalarKind, SCALAR_KIND_COUNT> kAllKinds = {
    ScalarKind::I8,  ScalarKind::I16, ScalarKind::I32,        ScalarKind::I64,
    ScalarKind::U8,  ScalarKind::U16, ScalarKind::U32,        ScalarKind::U64,
    ScalarKind::F16, ScalarKind::F32, ScalarKind::F64,        ScalarKind::ComplexF32,
    ScalarKind::ComplexF64, ScalarKind::Bool};

size_t itemsize(ScalarKind kind) {
  return scalar_kind_info(kind).itemsize;
}
bool is_complex(ScalarKind kind) {
  return scalar_kind_info(kind).number_class == NumberClass::Complex;
}

uint64_t f64b(double x) {
  return std::bit_cast<uint64_t>(x);
}
// The 32 bits are zero-extended, so the result fits the same 64-bit table slots as f64b;
// f32b(1.0f) is 0x3F800000.
uint64_t f32b(float x) {
  return std::bit_cast<uint32_t>(x);
}

// Walking down from the highest address makes a little-endian element read as a plain number: the
// bytes 00 3C print as "3c00". A complex element therefore shows its imaginary part first.
std::string hex(const std::byte* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = n; i-- > 0;) {  // most significant byte first
    s += digits[uint8_t(p[i]) >> 4];
    s += digits[uint8_t(p[i]) & 15];
  }
  return s;
}

// The 14 kinds give 14 * 13 = 182 ordered pairs of different kinds. Two complex sources times
// eleven integer and floating targets make the 22 refused ones, which leaves 160.
TEST(CastKernels, ConversionMatrix) {
  int accepted = 0;
  int refused = 0;
  for (ScalarKind from : kAllKinds) {
    for (ScalarKind to : kAllKinds) {
      const KernelSet* set = cast_kernel_set(from, to);
      if (from == to) {
        EXPECT_TRUE(cast_supported(from, to));
        EXPECT_EQ(set, nullptr);
        continue;
      }
      // The rule is written out again instead of asking cast_supported, so that function and the
      // kernel tables are both held to a separate statement of it.
      const bool refused_pair = is_complex(from) && !is_complex(to) && to != ScalarKind::Bool;
      EXPECT_EQ(cast_supported(from, to), !refused_pair);
      if (refused_pair) {
        ++refused;
        EXPECT_EQ(set, nullptr);
        EXPECT_EQ(cast_kernel_set_name(from, to), "");
        continue;
      }
      ++accepted;
      // An ASSERT, not an EXPECT, because the next line dereferences the pointer.
      ASSERT_NE(set, nullptr);
      EXPECT_TRUE(set->ss && set->sc && set->cc && set->cs);
    }
  }
  EXPECT_EQ(accepted, 160);
  EXPECT_EQ(refused, 22);
}

// Pairs that are one bit operation run one kernel set; every other pair its
// own. Names are those of the serving set.
TEST(CastKernels, SharedKernelSets) {
  struct Case {
    ScalarKind from;
    ScalarKind to;
    const char* name;
  };
  using K = ScalarKind;
  // U16 -> U8 shows both replacements: the target becomes I8, and since it is no wider than the
  // source, the source becomes I16, which gives "cast_i16_i8". U8 -> U16 widens, where zero and
  // sign extension differ, so only the target changes and the name is "cast_u8_i16". F32 -> U8
  // keeps both sides, as its saturation bounds depend on the target's sign.
  const Case cases[] = {
      {K::I8, K::U8, "cast_i8_i8"},      {K::U8, K::I8, "cast_i8_i8"},
      {K::U16, K::I16, "cast_i16_i16"},  {K::U32, K::I32, "cast_i32_i32"},
      {K::I32, K::U32, "cast_i32_i32"},  {K::U64, K::I64, "cast_i64_i64"},
      {K::U16, K::U8, "cast_i16_i8"},    {K::I64, K::U16, "cast_i64_i16"},
      {K::U64, K::U32, "cast_i64_i32"},  {K::I8, K::U64, "cast_i8_i64"},
      {K::U8, K::U16, "cast_u8_i16"},    {K::U32, K::U64, "cast_u32_i64"},
      {K::Bool, K::U16, "cast_bool_i16"}, {K::Bool, K::U8, "cast_bool_i8"},
      {K::U16, K::Bool, "cast_i16_bool"}, {K::U64, K::Bool, "cast_i64_bool"},
      {K::F32, K::U8, "cast_f32_u8"},    {K::F16, K::U64, "cast_f16_u64"},
      {K::U8, K::ComplexF64, "cast_u8_c128"}, {K::ComplexF32, K::Bool, "cast_c64_bool"},
      {K::U32, K::F16, "cast_u32_f16"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cast_kernel_set_name(c.from, c.to), c.name);
  }
  // One set per name, and the same set for the same name.
  std::vector<std::pair<std::string, const KernelSet*>> seen;
  for (ScalarKind from : kAllKinds) {
    for (ScalarKind to : kAllKinds) {
      const KernelSet* set = cast_kernel_set(from, to);
      if (set == nullptr) continue;
      const std::string name = cast_kernel_set_name(from, to);
      for (const auto& [other_name, other_set] : seen) {
        // Comparing the two equalities catches both mistakes: one set served under two names, and
        // two sets served under one name.
        EXPECT_EQ(other_name == name, other_set == set) << name << " vs " << other_name;
      }
      seen.emplace_back(name, set);
    }
  }
}

// ---------------------------------------------------------------------------
// Every pair, every variant, against the reference.

// Source values: special values interleaved with random ones, so that every
// special lands in vector blocks, unrolled steps and tails.
std::vector<std::byte> source_values(ScalarKind kind, size_t n) {
  // The seed depends only on the kind, so each kind has its own sequence and a failure can be
  // repeated.
  std::mt19937_64 rng(static_cast<uint64_t>(kind) * 7919 + 1);
  const uint64_t p = 1;
  // Held as 64-bit patterns; a narrower kind takes the low bytes, so 300 becomes 44 for i8. The
  // values lie around the ends of the integer ranges and at rounding ties of the floating targets,
  // such as 2049 for f16, 2^24 + 1 for f32 and 2^53 + 1 for f64.
  const std::vector<uint64_t> integer_specials = {
      0, 1, ~uint64_t{0}, p << 63, (p << 63) - 1, 127, 128, uint64_t(-128), uint64_t(-129), 255,
      256, 300, uint64_t(-200), 2049, 2051, 4098, 4099, 4102, 32767, uint64_t(-32768), 40000,
      65504, 65519, 65520, 65535, 65536, uint64_t(-65519), uint64_t(-65520), uint64_t(-70000),
      (p << 24) + 1, (p << 24) + 3, p << 31, uint64_t(-(int64_t(1) << 31)), (p << 32) + 5,
      (p << 53) + 1, (p << 53) + 3, (p << 60) + (p << 36) + 1, 0x7FFFFFFF, 0x80000000,
      0xFFFFFFFF, 0x8000, (p << 17) - 1, p << 17, (p << 17) + 1, uint64_t(-(int64_t(1) << 17)),
      uint64_t(-(int64_t(1) << 17) - 1), uint64_t(-(int64_t(1) << 17) + 1)};
  // Besides the ends of the integer ranges, these sit on and next to rounding ties: 65520 is
  // halfway between 65504, the largest finite f16, and 65536, and 0x1p-25 is half the smallest f16
  // subnormal. For f32 sources each value is first rounded by float().
  const std::vector<double> float_specials = {
      0.0, -0.0, INFINITY, -INFINITY, 300.7, 127.9, 128.0, 0.999, -0.5, -1.5, -128.9, -129.9,
      32768.0, -32769.0, 65535.9, 1e10, -1e10, 2147483647.9, 2147483648.0, -2147483648.9,
      -2147483904.0, 3e9, 4294967295.9, 4294967296.0, 4294967301.0, 9223372036854774784.0,
      9223372036854775808.0, -9223372036854775808.0, 18446742974197923840.0,
      18446744073709549568.0, 18446744073709551616.0, 65504.0, 65519.99609375,
      65519.998046875, 65520.0, -65520.0, 1.0 + 0x1p-11, 1.0 + 0x1p-11 + 0x1p-40,
      1.0 + 3 * 0x1p-11 - 0x1p-40, 0x1p-14, 1023.5 * 0x1p-24, 0x1p-24, 0x1p-25,
      0x1p-25 + 0x1p-49, 3 * 0x1p-25, -0x1p-26, 0x1p-150, -0x1p-150, 0x1p-149, 4.9e-324,
      3.4028235677973366e38, 3.4028234663852886e38, 1e300, -1e-300, 2049.0, 2049.5, -1.0,
      16777217.0, 1e-40};
  // Quiet and signalling NaNs of both signs, some with payload bits high enough to survive
  // narrowing: 0x7FF7FC0000000000 becomes 0x7FFF in f16.
  const std::vector<uint64_t> f64_nans = {0x7FF0000000000001, 0x7FF4000000000000,
                                          0xFFF8000000000000, 0x7FF7FC0000000000,
                                          0x7FF8000000000000, 0xFFF0000000000001};
  const std::vector<uint32_t> f32_nans = {0x7FC00000, 0xFF800001, 0x7FA00000, 0x7F802000,
                                          0x7FFFFFFF, 0x7F800001};
  const std::vector<uint16_t> f16_specials = {
      0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x0400, 0x3C00, 0x3E00, 0xBE00, 0x7BFF, 0xFBFF,
      0x7C00, 0xFC00, 0x7C01, 0x7DFF, 0x7E00, 0xFE00, 0x5BF8, 0xF800, 0x3BFF};

  // The moderate range crosses the limits of i8, i16, u16 and f16, and the wide one goes past
  // those of i64 and u64, so random values fall on both sides of the saturation bounds.
  std::uniform_real_distribution<double> moderate(-70000.0, 70000.0);
  std::uniform_real_distribution<double> wide(-0x1p66, 0x1p66);
  // Gives the bits of one real number, in the low bytes. Indices 0, 3, 6, ... take the next
  // special value and the others a random one. As 3 shares no factor with a power of two, the
  // specials reach every lane of a block: with 8 lanes they fall on 0, 3, 6, 1, 4, 7, 2, 5.
  const auto real_bits = [&](ScalarKind k, size_t j) -> uint64_t {
    const bool special = j % 3 == 0;
    const size_t s = j / 3;
    const uint64_t r = rng();
    switch (k) {
      case ScalarKind::F16:
        return special ? f16_specials[s % f16_specials.size()] : r & 0xFFFF;
      case ScalarKind::F32:
      case ScalarKind::ComplexF32: {
        if (special) {
          const size_t i = s % (float_specials.size() + f32_nans.size());
          return i < float_specials.size() ? f32b(float(float_specials[i]))
                                           : f32_nans[i - float_specials.size()];
        }
        if (r % 3 == 0) return (r >> 8) & 0xFFFFFFFF;  // any pattern, NaNs included
        return f32b(float(r % 3 == 1 ? moderate(rng) : wide(rng)));
      }
      case ScalarKind::F64:
      case ScalarKind::ComplexF64: {
        if (special) {
          const size_t i = s % (float_specials.size() + f64_nans.size());
          return i < float_specials.size() ? f64b(float_specials[i])
                                           : f64_nans[i - float_specials.size()];
        }
        // A third of the random values are raw bit patterns, which bring in NaNs, subnormals and
        // extreme exponents that the two distributions hardly ever produce.
        if (r % 3 == 0) return r;
        return f64b(r % 3 == 1 ? moderate(rng) : wide(rng));
      }
      case ScalarKind::Bool: {
        // Any nonzero byte is true.
        static constexpr uint8_t bytes[] = {0, 1, 1, 0, 2, 0x80, 0xFF, 1};
        return bytes[(special ? s : r) % std::size(bytes)];
      }
      default:
        // Half of the random integers are raw 64-bit patterns. The other half have a small
        // magnitude, since a raw pattern almost never fits into a narrower range; going through
        // int64_t keeps the negative ones sign-extended.
        return special ? integer_specials[s % integer_specials.size()]
                       : (r % 2 ? r : uint64_t(int64_t(moderate(rng))));
    }
  };

  const size_t size = itemsize(kind);
  std::vector<std::byte> out(n * size);
  for (size_t j = 0; j < n; ++j) {
    if (is_complex(kind)) {
      const size_t part = size / 2;
      const uint64_t re = real_bits(kind, j);
      // The index j * 5 + 1 is a multiple of 3 just when j % 3 is 1, whereas the real part is
      // special when j % 3 is 0. So a special value in one part is paired with a random one in the
      // other: element 1 takes its imaginary part from index 6, special number 2.
      const uint64_t im = real_bits(kind, j * 5 + 1);
      std::memcpy(out.data() + j * size, &re, part);
      std::memcpy(out.data() + j * size + part, &im, part);
    } else {
      const uint64_t bits = real_bits(kind, j);
      std::memcpy(out.data() + j * size, &bits, size);  // little-endian low bytes
    }
  }
  return out;
}

// Wider than the largest element, 16 bytes, so a contiguous loop that writes one element too many
// on either side hits only guard bytes and the comparison sees it.
constexpr size_t kGuard = 24;
constexpr uint8_t kGuardByte = 0xA5;

// A run of `count` elements of `item` bytes at byte stride `stride`, with
// guard bytes on both sides, its first element `misalign` bytes off.
struct RunBuffer {
  std::vector<std::byte> bytes;
  size_t first = 0;  // offset of element 0

  // lo and hi are the byte extent of the run relative to element 0. With a negative stride the
  // last element lies lowest, so element 0 moves up by -lo. For 4 items of 8 bytes at stride -8
  // and no misalignment, lo is -24 and hi is 8: first is 24 + 24 = 48 and the buffer has 48 + 32 =
  // 80 bytes.
  RunBuffer(uint64_t count, int64_t stride, size_t item, size_t misalign) {
    int64_t lo = 0;
    int64_t hi = int64_t(item);
    // For an empty run count - 1 would wrap around. The defaults keep room for one item, so at(0)
    // still gives an address inside the buffer.
    if (count > 0) {
      const int64_t last = int64_t(count - 1) * stride;
      lo = std::min<int64_t>(0, last);
      hi = std::max<int64_t>(0, last) + int64_t(item);
    }
    first = kGuard + misalign + size_t(-lo);
    // Everything starts as the guard byte, so the gaps between strided elements are watched as
    // well as the two ends.
    bytes.assign(2 * kGuard + misalign + size_t(hi - lo), std::byte{kGuardByte});
  }
  // The index is made signed before the multiplication, so that a negative stride walks downwards
  // from element 0.
  std::byte* at(uint64_t i, int64_t stride) { return bytes.data() + first + int64_t(i) * stride; }
};

// The first letter is the input side and the second the output side: s for strided, c for
// contiguous.
enum class Variant { ss, sc, cc, cs };

// Runs one variant at `count` and returns false (after reporting) on a
// mismatch with the reference outputs `expected` of `values`.
bool check_run(ScalarKind from, ScalarKind to, Variant variant, uint64_t count, int64_t in_stride,
               int64_t out_stride, size_t misalign, const std::vector<std::byte>& values,
               const std::vector<std::array<std::byte, 16>>& expected) {
  const size_t in_item = itemsize(from);
  const size_t out_item = itemsize(to);
  const bool in_contiguous = variant == Variant::cc || variant == Variant::cs;
  const bool out_contiguous = variant == Variant::cc || variant == Variant::sc;
  // A contiguous side ignores the stride passed in; the sweep passes 0 there. This must come
  // before the tests for in_stride == 0 below, which would otherwise take a contiguous input for a
  // broadcast.
  if (in_contiguous) in_stride = int64_t(in_item);
  if (out_contiguous) out_stride = int64_t(out_item);

  RunBuffer in(count, in_stride, in_item, misalign);
  for (uint64_t i = 0; i < count; ++i) {
    // At stride zero all elements share the same bytes, so value 0 is written each time and each
    // output has to equal expected[0].
    const uint64_t j = in_stride == 0 ? 0 : i;
    std::memcpy(in.at(i, in_stride), values.data() + j * in_item, in_item);
  }
  RunBuffer out(count, out_stride, out_item, misalign);
  // Copied before the kernel runs, so it has the same guard and gap bytes. Once the expected
  // elements are filled in, comparing whole buffers finds both wrong results and writes outside
  // the elements.
  RunBuffer want = out;
  for (uint64_t i = 0; i < count; ++i) {
    std::memcpy(want.at(i, out_stride), expected[in_stride == 0 ? 0 : i].data(), out_item);
  }

  KernelContext ctx;
  ctx.inputs[0] = {in.at(0, in_stride), in_stride};
  // The stride the kernel is told for a contiguous side is garbage: it must
  // not read it.
  if (in_contiguous) ctx.inputs[0].stride = 12345;
  const KernelSet& set = *cast_kernel_set(from, to);
  const ElementwiseKernel kernel = set.select(in_contiguous, out_contiguous);
  // The bytes from the start of element 0 to the end of the last one; five contiguous f32 outputs
  // give 4 * 4 + 4 = 20. An empty run is split off because count - 1 would wrap.
  const uint64_t span = count == 0 ? 0 : (count - 1) * uint64_t(out_stride) + out_item;
  kernel(&ctx, out.at(0, out_stride), span, out_contiguous ? -777 : out_stride, count);

  if (out.bytes == want.bytes) return true;
  // The buffers have equal sizes and are known to differ, so the scan below stops before the end.
  size_t k = 0;
  while (out.bytes[k] == want.bytes[k]) ++k;
  // This text stays unless the first differing byte turns out to lie inside an element.
  std::string where = "a guard or gap byte";
  for (uint64_t i = 0; i < count; ++i) {
    const size_t offset = size_t(out.at(i, out_stride) - out.bytes.data());
    if (k >= offset && k < offset + out_item) {
      const uint64_t j = in_stride == 0 ? 0 : i;
      where = "element " + std::to_string(i) + " from source " +
              hex(values.data() + j * in_item, in_item) + ": got " +
              hex(out.at(i, out_stride), out_item) + ", want " +
              hex(want.at(i, out_stride), out_item);
      break;
    }
  }
  // The strides reported are those used to lay out the buffers, not the garbage values handed to
  // the kernel for a contiguous side.
  ADD_FAILURE() << cast_kernel_set_name(from, to) << " (" << scalar_kind_info(from).display_name
                << " -> " << scalar_kind_info(to).display_name << ") variant "
                << int(variant) << " count " << count << " strides " << in_stride << "/"
                << out_stride << ": " << where;
  return false;
}

// Runs `body` with the baseline build of the contiguous loops, then with the
// AVX2 build where the processor has it: both must give the same bits.
template <class Body>
void for_each_loop_build(Body body) {
  for (const bool avx2 : {false, true}) {
    set_cast_kernels_avx2_enabled(avx2);
    // The setter drops a request the processor cannot meet, so reading the switch back tells
    // whether an AVX2 pass is possible. Without this check the baseline loops would run twice, the
    // second time labelled as AVX2.
    if (avx2 && !cast_kernels_avx2_enabled()) break;
    SCOPED_TRACE(avx2 ? "AVX2 build" : "baseline build");
    body();
  }
  // Restores the default, which is on only where the processor has AVX2. It is reached even after
  // a failed ASSERT in a helper, since that returns only from the helper.
  set_cast_kernels_avx2_enabled(true);
}

// The run lengths sit on and beside powers of two, where full blocks hand over to tails, and
// include the empty run.
void check_every_pair_and_variant() {
  // As for the other kernel families, a sanitizer build skips the long runs.
  const uint64_t counts[] = {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33, 65, 130, 257,
#ifndef VOQ_SANITIZER_BUILD
                             8192, 8193,
#endif
  };
  // Values and expected results are computed once for the longest run; shorter runs use a prefix
  // of them. The longest count must therefore stay last in the list.
  const size_t n = counts[std::size(counts) - 1];
  for (ScalarKind from : kAllKinds) {
    const std::vector<std::byte> values = source_values(from, n);
    const size_t in_item = itemsize(from);
    for (ScalarKind to : kAllKinds) {
      if (cast_kernel_set(from, to) == nullptr) continue;
      const size_t out_item = itemsize(to);
      // Sixteen bytes hold the largest element, c128; smaller kinds use only the first out_item
      // bytes of each entry.
      std::vector<std::array<std::byte, 16>> expected(n);
      for (size_t j = 0; j < n; ++j) expected[j] = reference_cast(from, to, &values[j * in_item]);

      // Strided sides: wider than an item and odd (unaligned), zero (the
      // source only: a broadcast), and negative (walking backwards).
      const int64_t in_strides[] = {3 * int64_t(in_item) + 1, 0, -2 * int64_t(in_item) - 1};
      // For f32 these are 9 and -4: an unaligned stride with gaps, and a dense run walked
      // backwards, which must not be mistaken for a contiguous one. Zero is left out because all
      // outputs would land on the same bytes.
      const int64_t out_strides[] = {2 * int64_t(out_item) + 1, -int64_t(out_item)};
      // Once this is false, the && operators skip the remaining runs of the pair, while later
      // pairs are still checked.
      bool ok = true;
      for (uint64_t count : counts) {
        const size_t misalign = count % 2;  // odd counts run at odd addresses
        // Each count makes 12 runs: one cc, two cs, three sc and six ss, one for each combination
        // of the strides that the variant really uses.
        ok = ok && check_run(from, to, Variant::cc, count, 0, 0, misalign, values, expected);
        for (int64_t os : out_strides) {
          ok = ok && check_run(from, to, Variant::cs, count, 0, os, misalign, values, expected);
        }
        for (int64_t is : in_strides) {
          ok = ok && check_run(from, to, Variant::sc, count, is, 0, misalign, values, expected);
          for (int64_t os : out_strides) {
            ok = ok && check_run(from, to, Variant::ss, count, is, os, misalign, values, expected);
          }
        }
        if (!ok) break;  // one report per pair
      }
    }
  }
}

TEST(CastKernels, EveryPairEveryVariantMatchesReference) {
  for_each_loop_build(check_every_pair_and_variant);
}

// ---------------------------------------------------------------------------
// The boundary values, as bit patterns, in every variant and at every
// position of a 48-element run.

struct Boundary {
  ScalarKind from;
  ScalarKind to;
  // Each entry holds one part in its low bytes, and higher bytes are not copied. A table row that
  // gives a single value leaves [1] zero, which is also the imaginary part expected when a real
  // kind is cast to a complex one.
  std::array<uint64_t, 2> source;  // element bits; [1] the imaginary part
  std::array<uint64_t, 2> target;
};

// Declared ahead because check_boundary, which wraps it in both loop builds, is defined first.
void check_one_boundary(const Boundary& c);
void check_boundary(const Boundary& c) {
  for_each_loop_build([&c] { check_one_boundary(c); });
}

// Builds the source and target elements from the table row, holds the reference to them, then runs
// 48 copies of the source through the four variants. As the elements are all alike, the index of a
// failure points at the part of the loop that went wrong, such as a block or a tail.
void check_one_boundary(const Boundary& c) {
  const size_t in_item = itemsize(c.from);
  const size_t out_item = itemsize(c.to);
  std::array<std::byte, 16> src{};
  std::array<std::byte, 16> want{};
  // The size of one real number within the element: 4 bytes for c64, whose element has 8.
  const size_t in_part = is_complex(c.from) ? in_item / 2 : in_item;
  const size_t out_part = is_complex(c.to) ? out_item / 2 : out_item;
  std::memcpy(src.data(), &c.source[0], in_part);
  // A real kind copies zero bytes here, so the rest of the element buffer keeps its zeros.
  std::memcpy(src.data() + in_part, &c.source[1], is_complex(c.from) ? in_part : 0);
  std::memcpy(want.data(), &c.target[0], out_part);
  std::memcpy(want.data() + out_part, &c.target[1], is_complex(c.to) ? out_part : 0);
  const std::string what = cast_kernel_set_name(c.from, c.to) + " of " + hex(src.data(), in_item);
  // The reference agrees with the table.
  EXPECT_EQ(hex(reference_cast(c.from, c.to, src.data()).data(), out_item),
            hex(want.data(), out_item))
      << "reference, " << what;

  constexpr uint64_t kRun = 48;
  const KernelSet& set = *cast_kernel_set(c.from, c.to);
  for (const bool in_contiguous : {false, true}) {
    for (const bool out_contiguous : {false, true}) {
      // A strided input steps by two items and a strided output by three, 8 and 12 bytes for f32
      // -> f32-sized data, so a kernel that mixed up the two strides would put results in the
      // wrong places.
      const int64_t in_stride = int64_t(in_item) * (in_contiguous ? 1 : 2);
      const int64_t out_stride = int64_t(out_item) * (out_contiguous ? 1 : 3);
      std::vector<std::byte> in(kRun * size_t(in_stride));
      for (uint64_t i = 0; i < kRun; ++i) std::memcpy(&in[i * in_stride], src.data(), in_item);
      std::vector<std::byte> out(kRun * size_t(out_stride));
      KernelContext ctx;
      ctx.inputs[0] = {in.data(), in_stride};
      // The span argument is 0 here, unlike in check_run, and the results must still be right: the
      // kernels may not take their length from it.
      set.select(in_contiguous, out_contiguous)(&ctx, out.data(), 0, out_stride, kRun);
      for (uint64_t i = 0; i < kRun; ++i) {
        // An ASSERT ends this helper at the first wrong element, so one bad row does not report 48
        // times per variant.
        ASSERT_EQ(hex(&out[i * out_stride], out_item), hex(want.data(), out_item))
            << what << ", element " << i << ", contiguous in/out " << in_contiguous << "/"
            << out_contiguous;
      }
    }
  }
}

using K = ScalarKind;
// The quiet NaN with a positive sign and an empty payload.
constexpr uint64_t kNaN64 = 0x7FF8000000000000;
// The shift is defined only for n from 0 to 63; p2(63) is the lone sign bit of a 64-bit integer.
constexpr uint64_t p2(int n) {
  return uint64_t{1} << n;
}
// The two's complement bits, sign-extended to 64. The tables mask them to the width of the kind:
// neg(-129) & 0xFFFF is 0xFF7F, the i16 pattern of -129.
constexpr uint64_t neg(int64_t v) {
  return uint64_t(v);
}

TEST(CastKernels, FloatToSmallIntegersSaturate) {
  // Going through a wrapping 32-bit step would leave 5, which fits all the small kinds and so
  // would pass the clamp unnoticed.
  const double big = 4294967301.0;  // 2^32 + 5: must saturate, never wrap
  const Boundary cases[] = {
      {K::F64, K::I8, {f64b(big)}, {127}},
      {K::F64, K::U8, {f64b(big)}, {255}},
      {K::F64, K::I16, {f64b(big)}, {32767}},
      {K::F64, K::U16, {f64b(big)}, {65535}},
      {K::F64, K::I8, {f64b(300.7)}, {127}},
      {K::F64, K::U8, {f64b(300.7)}, {255}},
      {K::F32, K::I16, {f32b(300.7f)}, {300}},
      {K::F64, K::I8, {f64b(128.0)}, {127}},
      {K::F32, K::U8, {f32b(128.0f)}, {128}},
      {K::F64, K::I8, {f64b(-129.9)}, {neg(-128) & 0xFF}},
      {K::F64, K::I16, {f64b(-129.9)}, {neg(-129) & 0xFFFF}},
      {K::F32, K::I8, {f32b(-1.5f)}, {0xFF}},
      {K::F32, K::U8, {f32b(-1.5f)}, {0}},
      {K::F64, K::U16, {f64b(-0.5)}, {0}},
      {K::F32, K::U16, {f32b(65535.9f)}, {65535}},
      {K::F32, K::U16, {f32b(INFINITY)}, {65535}},
      {K::F64, K::I16, {f64b(-INFINITY)}, {0x8000}},
      {K::F64, K::U8, {f64b(-INFINITY)}, {0}},
      {K::F32, K::I8, {0x7FC00000}, {0}},
      {K::F64, K::U16, {0xFFF8000000000001}, {0}},
      {K::F16, K::I16, {0x7C01}, {0}},
      {K::F16, K::U16, {0x7BFF}, {65504}},
      {K::F16, K::I16, {0x7BFF}, {32767}},
      {K::F16, K::U16, {0x7C00}, {65535}},
      {K::F16, K::I8, {0xFC00}, {0x80}},
      // Exactly at the ends, signed zeros and signed NaNs (the f32/f64 lane
      // loops clamp with min/max, whose NaN and equal-operand cases differ
      // from plain compares).
      {K::F64, K::I8, {f64b(-128.0)}, {0x80}},
      {K::F64, K::U8, {f64b(255.0)}, {255}},
      {K::F32, K::U16, {f32b(65535.0f)}, {65535}},
      {K::F32, K::I16, {f32b(-32768.5f)}, {0x8000}},
      {K::F64, K::I16, {f64b(-0.0)}, {0}},
      {K::F32, K::U8, {f32b(-0.0f)}, {0}},
      {K::F64, K::U8, {0xFFF8000000000000}, {0}},
      {K::F32, K::I16, {0xFFC00000}, {0}},
      {K::F64, K::U16, {0x7FF0000000000001}, {0}},
  };
  for (const Boundary& c : cases) check_boundary(c);
}

// The same rules at 32 and 64 bits, where a limit is not always a value of the source kind. 2^63 -
// 1 has no f64: the nearest one below 2^63 is 2^63 - 1024, which converts exactly, while 2^63
// itself saturates for i64 and fits u64. The f32 just below -2^31 is -2147483904; i64 keeps it and
// i32 clamps it.
TEST(CastKernels, FloatToWideIntegersSaturate) {
  const uint64_t i32_max = 0x7FFFFFFF, i32_min = 0x80000000, u32_max = 0xFFFFFFFF;
  // i64_min is written as its bit pattern, in which only the sign bit is set.
  const uint64_t i64_max = p2(63) - 1, i64_min = p2(63), u64_max = ~uint64_t{0};
  const Boundary cases[] = {
      {K::F64, K::I32, {f64b(2147483648.0)}, {i32_max}},
      {K::F64, K::U32, {f64b(2147483648.0)}, {p2(31)}},
      {K::F32, K::I64, {f32b(2147483648.0f)}, {p2(31)}},
      {K::F64, K::I32, {f64b(2147483647.9)}, {i32_max}},
      {K::F64, K::I32, {f64b(-2147483648.9)}, {i32_min}},
      {K::F64, K::U32, {f64b(-2147483648.9)}, {0}},
      {K::F32, K::I64, {f32b(-2147483904.0f)}, {neg(-2147483904LL)}},
      {K::F32, K::I32, {f32b(-2147483904.0f)}, {i32_min}},
      {K::F64, K::I32, {f64b(3e9)}, {i32_max}},
      {K::F32, K::U32, {f32b(3e9f)}, {3000000000}},
      {K::F64, K::U32, {f64b(4294967295.9)}, {u32_max}},
      {K::F32, K::U32, {f32b(1e10f)}, {u32_max}},
      {K::F32, K::I64, {f32b(1e10f)}, {10000000000}},
      {K::F64, K::I64, {f64b(9223372036854774784.0)}, {p2(63) - 1024}},
      {K::F64, K::I64, {f64b(9223372036854775808.0)}, {i64_max}},
      {K::F32, K::U64, {f32b(9223372036854775808.0f)}, {p2(63)}},
      {K::F64, K::I64, {f64b(-9223372036854775808.0)}, {i64_min}},
      {K::F64, K::U64, {f64b(-9223372036854775808.0)}, {0}},
      {K::F32, K::U64, {f32b(18446742974197923840.0f)}, {u64_max - p2(40) + 1}},
      {K::F64, K::U64, {f64b(18446744073709549568.0)}, {u64_max - 2047}},
      {K::F64, K::U64, {f64b(18446744073709551616.0)}, {u64_max}},
      {K::F32, K::U32, {f32b(-1.0f)}, {0}},
      {K::F64, K::I64, {f64b(-1.0)}, {u64_max}},
      {K::F64, K::U64, {f64b(-0.5)}, {0}},
      {K::F32, K::I32, {f32b(-2.75f)}, {neg(-2) & 0xFFFFFFFF}},
      {K::F32, K::I32, {f32b(INFINITY)}, {i32_max}},
      {K::F32, K::U32, {f32b(INFINITY)}, {u32_max}},
      {K::F64, K::U64, {f64b(INFINITY)}, {u64_max}},
      {K::F32, K::I64, {f32b(-INFINITY)}, {i64_min}},
      {K::F64, K::I32, {kNaN64}, {0}},
      {K::F32, K::U64, {0xFF800001}, {0}},
      {K::F16, K::I32, {0x7BFF}, {65504}},
      {K::F16, K::U32, {0xFBFF}, {0}},
      {K::F16, K::I64, {0xFBFF}, {neg(-65504)}},
      {K::F16, K::I32, {0xBE00}, {u32_max}},  // -1.5
      {K::F16, K::U64, {0xBE00}, {0}},
      {K::F16, K::I32, {0x7C00}, {i32_max}},
      {K::F16, K::U64, {0x7C00}, {u64_max}},
      {K::F16, K::I64, {0xFC00}, {i64_min}},
      {K::F16, K::U32, {0x7E00}, {0}},
      {K::F32, K::I32, {f32b(2147483520.0f)}, {0x7FFFFF80}},  // the float below 2^31
      {K::F32, K::I32, {f32b(-2147483648.0f)}, {i32_min}},
      {K::F32, K::I32, {0xFFC00000}, {0}},
      {K::F64, K::I32, {f64b(-2147483648.0)}, {i32_min}},
      {K::F64, K::I32, {f64b(-0.0)}, {0}},
      {K::F64, K::I32, {0xFFF0000000000001}, {0}},
  };
  for (const Boundary& c : cases) check_boundary(c);
}

// Narrowing keeps the low bits: -70000 is 0xFFFEEE90, whose low byte 0x90 reads as 144 in u8 and
// -112 in i8, and whose low half 0xEE90 reads as 61072 in u16 and -4464 in i16. Widening follows
// the source's sign, not the target's: the i8 pattern 0x80 becomes 0xFF80, or 65408, in u16, while
// u32 0xFFFFFFFF stays 4294967295 in i64.
TEST(CastKernels, IntegersKeepTheirBits) {
  const Boundary cases[] = {
      {K::I8, K::U16, {0x80}, {65408}},
      {K::I8, K::I16, {0x80}, {0xFF80}},
      {K::U8, K::I8, {200}, {200}},
      {K::I32, K::I8, {neg(-70000) & 0xFFFFFFFF}, {neg(-112) & 0xFF}},
      {K::I32, K::U8, {neg(-70000) & 0xFFFFFFFF}, {144}},
      {K::I32, K::I16, {neg(-70000) & 0xFFFFFFFF}, {neg(-4464) & 0xFFFF}},
      {K::I32, K::U16, {neg(-70000) & 0xFFFFFFFF}, {61072}},
      {K::I8, K::U32, {0xFF}, {0xFFFFFFFF}},
      {K::I8, K::U64, {0xFF}, {~uint64_t{0}}},
      {K::I16, K::U32, {0x8000}, {p2(32) - 32768}},
      {K::I32, K::U64, {0x80000000}, {~uint64_t{0} - p2(31) + 1}},
      {K::U32, K::I64, {0xFFFFFFFF}, {0xFFFFFFFF}},
      {K::U32, K::I32, {0xFFFFFFFF}, {0xFFFFFFFF}},
      {K::I64, K::I32, {p2(32) + 5}, {5}},
      {K::I64, K::I32, {neg(-2147483649LL)}, {0x7FFFFFFF}},
      {K::U64, K::I32, {p2(63)}, {0}},
      {K::U64, K::I64, {p2(63)}, {p2(63)}},
      {K::U16, K::I16, {40000}, {40000}},
  };
  for (const Boundary& c : cases) check_boundary(c);
}

// Rounding goes to the nearest value and ties go to the even one: 2^24 + 1 falls to 2^24, and 2^24
// + 3 rises to 2^24 + 4. Near 2^60 the f32 values are 2^37 apart, so 2^60 + 2^36 + 1 lies just
// above a tie and rounds up. An f64 step in between would drop the final 1 and leave an exact tie,
// which goes down.
TEST(CastKernels, IntoF32AndF64RoundOnce) {
  // A NaN is made quiet and keeps the top bits of its payload: f64 0x7FF4000000000000 becomes
  // 0x7FE00000, while the lone low bit of 0x7FF0000000000001 is lost and leaves 0x7FC00000.
  // Widening shifts the payload up, so f16 0x7C01 becomes 0x7FC02000 in f32. Where a row subtracts
  // or adds 1 to f64b, it takes the neighbouring f64, just off a tie.
  const Boundary cases[] = {
      {K::I32, K::F32, {p2(24) + 1}, {f32b(0x1p24f)}},
      {K::I32, K::F32, {p2(24) + 3}, {f32b(0x1p24f + 4)}},
      {K::I32, K::F32, {neg(-(1 << 24) - 1) & 0xFFFFFFFF}, {f32b(-0x1p24f)}},
      {K::I32, K::F64, {p2(24) + 1}, {f64b(0x1p24 + 1)}},
      {K::U32, K::F32, {0xFFFFFFFF}, {f32b(0x1p32f)}},
      {K::U32, K::F64, {0xFFFFFFFF}, {f64b(4294967295.0)}},
      {K::I64, K::F64, {p2(53) + 1}, {f64b(0x1p53)}},
      {K::I64, K::F64, {p2(53) + 3}, {f64b(0x1p53 + 4)}},
      {K::U64, K::F32, {~uint64_t{0}}, {f32b(0x1p64f)}},
      {K::U64, K::F64, {p2(63)}, {f64b(0x1p63)}},
      {K::I64, K::F32, {p2(63)}, {f32b(-0x1p63f)}},
      // One rounding from the integer; through f64 it would give 2^60.
      {K::I64, K::F32, {p2(60) + p2(36) + 1}, {f32b(0x1p60f + 0x1p37f)}},
      {K::I32, K::F32, {0}, {0}},
      {K::Bool, K::F64, {1}, {f64b(1.0)}},
      {K::F64, K::F32, {f64b(3.4028235677973366e38)}, {0x7F800000}},
      {K::F64, K::F32, {f64b(3.4028235677973366e38) - 1}, {0x7F7FFFFF}},
      {K::F64, K::F32, {f64b(0x1p-150)}, {0}},
      {K::F64, K::F32, {f64b(-0x1p-150)}, {0x80000000}},
      {K::F64, K::F32, {f64b(0x1p-150) + 1}, {1}},
      {K::F64, K::F32, {f64b(-0.0)}, {0x80000000}},
      {K::F64, K::F32, {0x7FF0000000000001}, {0x7FC00000}},
      {K::F64, K::F32, {0x7FF4000000000000}, {0x7FE00000}},
      {K::F32, K::F64, {0x7F800001}, {0x7FF8000020000000}},
      {K::F32, K::F64, {1}, {f64b(0x1p-149)}},
      {K::F16, K::F32, {0x8000}, {0x80000000}},
      {K::F16, K::F32, {0x0001}, {f32b(0x1p-24f)}},
      {K::F16, K::F32, {0x8001}, {f32b(-0x1p-24f)}},
      {K::F16, K::F32, {0x03FF}, {f32b(1023 * 0x1p-24f)}},
      {K::F16, K::F32, {0x0400}, {0x38800000}},
      {K::F16, K::F32, {0x3C00}, {0x3F800000}},
      {K::F16, K::F32, {0x7BFF}, {f32b(65504.0f)}},
      {K::F16, K::F32, {0xFC00}, {0xFF800000}},
      {K::F16, K::F32, {0x7C01}, {0x7FC02000}},
      {K::F16, K::F32, {0x7DFF}, {0x7FFFE000}},
      {K::F16, K::F32, {0xFE00}, {0xFFC00000}},
      {K::F16, K::F64, {0x0001}, {f64b(0x1p-24)}},
      {K::F16, K::F64, {0x7E00}, {0x7FF8000000000000}},
      {K::F16, K::F64, {0x7C01}, {0x7FF8040000000000}},
  };
  for (const Boundary& c : cases) check_boundary(c);
}

// An f16 has 11 significant bits, so values from 2048 to 4096 are 2 apart: 2049 ties down to 2048
// (0x6800) and 2051 ties up to 2052 (0x6802). At the top, 65519 still rounds to 65504, but 65520
// is a tie that goes to infinity.
TEST(CastKernels, IntoF16) {
  // The f64 rows are chosen so that a single rounding would give other bits. 1 + 2^-11 + 2^-40
  // first loses its last term in f32, then ties down to 0x3C00, where direct rounding would give
  // 0x3C01. Likewise 65519.998046875 ties up to 65520 in f32 and from there goes to infinity,
  // while the next f64 below it ends at 65504.
  const Boundary cases[] = {
      {K::F32, K::F16, {f32b(65504.0f)}, {0x7BFF}},
      {K::F32, K::F16, {f32b(65520.0f - 0x1p-8f)}, {0x7BFF}},
      {K::F32, K::F16, {f32b(65520.0f)}, {0x7C00}},
      {K::F32, K::F16, {f32b(65536.0f)}, {0x7C00}},
      {K::F32, K::F16, {f32b(-65520.0f)}, {0xFC00}},
      {K::F32, K::F16, {f32b(1.0f + 0x1p-11f)}, {0x3C00}},
      {K::F32, K::F16, {f32b(1.0f + 3 * 0x1p-11f)}, {0x3C02}},
      {K::F32, K::F16, {f32b(1023.5f * 0x1p-24f)}, {0x0400}},
      {K::F32, K::F16, {0x33000000}, {0x0000}},  // 2^-25: the tie goes to zero
      {K::F32, K::F16, {0x33000001}, {0x0001}},
      {K::F32, K::F16, {f32b(3 * 0x1p-25f)}, {0x0002}},
      {K::F32, K::F16, {f32b(-0x1p-26f)}, {0x8000}},
      {K::F32, K::F16, {0x7FC00000}, {0x7E00}},
      {K::F32, K::F16, {0xFF800001}, {0xFE00}},
      {K::F32, K::F16, {0x7FA00000}, {0x7F00}},
      {K::F32, K::F16, {0x7F802000}, {0x7E01}},
      {K::F32, K::F16, {0x7FFFFFFF}, {0x7FFF}},
      // f64 rounds twice, through f32.
      {K::F64, K::F16, {f64b(1.0 + 0x1p-11 + 0x1p-40)}, {0x3C00}},
      {K::F64, K::F16, {f64b(1.0 + 3 * 0x1p-11 - 0x1p-40)}, {0x3C02}},
      {K::F64, K::F16, {f64b(65519.998046875)}, {0x7C00}},
      {K::F64, K::F16, {f64b(65519.998046875) - 1}, {0x7BFF}},
      {K::F64, K::F16, {f64b(0x1p-25 + 0x1p-49)}, {0x0000}},
      {K::F64, K::F16, {f64b(0x1p-25 + 0x1p-49) + 1}, {0x0001}},
      {K::F64, K::F16, {f64b(1e300)}, {0x7C00}},
      {K::F64, K::F16, {f64b(-1e-300)}, {0x8000}},
      {K::F64, K::F16, {0x7FF0000000000001}, {0x7E00}},
      {K::F64, K::F16, {0x7FF4000000000000}, {0x7F00}},
      {K::F64, K::F16, {0xFFF8000000000000}, {0xFE00}},
      {K::F64, K::F16, {0x7FF7FC0000000000}, {0x7FFF}},
      {K::I32, K::F16, {2049}, {0x6800}},
      {K::I32, K::F16, {2051}, {0x6802}},
      {K::U16, K::F16, {4098}, {0x6C00}},
      {K::I64, K::F16, {4102}, {0x6C02}},
      {K::U16, K::F16, {65519}, {0x7BFF}},
      {K::U32, K::F16, {65520}, {0x7C00}},
      {K::U16, K::F16, {65535}, {0x7C00}},
      {K::I64, K::F16, {neg(-65520)}, {0xFC00}},
      {K::I16, K::F16, {0x8000}, {0xF800}},
      {K::I16, K::F16, {32767}, {0x7800}},
      {K::I8, K::F16, {0x80}, {0xD800}},
      {K::I8, K::F16, {127}, {0x57F0}},
      {K::U8, K::F16, {255}, {0x5BF8}},
      {K::U64, K::F16, {~uint64_t{0}}, {0x7C00}},
      {K::I64, K::F16, {p2(63)}, {0xFC00}},
      {K::I32, K::F16, {0}, {0x0000}},
  };
  for (const Boundary& c : cases) check_boundary(c);
}

// A real source fills the real part and leaves the imaginary part at positive zero, even for -0.0.
// Between the complex kinds each part converts on its own: the first row of that sort overflows to
// infinity in its real part while its imaginary part, 2^-150, ties down to zero.
TEST(CastKernels, IntoComplex) {
  const Boundary cases[] = {
      {K::F64, K::ComplexF32, {f64b(-0.0)}, {0x80000000, 0}},
      // The bit copies keep a signalling NaN; every other route quiets it.
      {K::F64, K::ComplexF64, {0x7FF0000000000001}, {0x7FF0000000000001, 0}},
      {K::F32, K::ComplexF32, {0x7F800001}, {0x7F800001, 0}},
      {K::F32, K::ComplexF64, {0x7F800001}, {0x7FF8000020000000, 0}},
      {K::F64, K::ComplexF32, {0x7FF0000000000001}, {0x7FC00000, 0}},
      {K::ComplexF64, K::ComplexF32, {f64b(3.4028235677973366e38), f64b(0x1p-150)},
       {0x7F800000, 0}},
      {K::ComplexF64, K::ComplexF32, {f64b(-0x1p-150), kNaN64}, {0x80000000, 0x7FC00000}},
      {K::ComplexF32, K::ComplexF64, {0x7F800001, f32b(1.0f)}, {0x7FF8000020000000, f64b(1.0)}},
      {K::I64, K::ComplexF32, {p2(60) + p2(36) + 1}, {f32b(0x1p60f + 0x1p37f), 0}},
      {K::I32, K::ComplexF32, {p2(24) + 3}, {f32b(0x1p24f + 4), 0}},
      {K::U64, K::ComplexF64, {~uint64_t{0}}, {f64b(0x1p64), 0}},
      {K::F16, K::ComplexF32, {0xFC00}, {0xFF800000, 0}},
      {K::F16, K::ComplexF64, {0x0001}, {f64b(0x1p-24), 0}},
      {K::U8, K::ComplexF64, {255}, {f64b(255.0), 0}},
      {K::Bool, K::ComplexF32, {1}, {f32b(1.0f), 0}},
  };
  for (const Boundary& c : cases) check_boundary(c);
}

// Casts into bool write only 0 and 1; a bool source byte reads as true when
// it is not zero (also bytes other than 1, which bool data may hold when it
// comes from outside).
TEST(CastKernels, BoolTargetsAndSources) {
  // A complex value is true when either part is nonzero, so (0, NaN) gives 1 and (-0.0, 0) gives
  // 0. The i16 value 256 has a zero low byte and would be missed by a test of that byte alone.
  // Negative zero has a nonzero pattern yet is false, while the smallest subnormals, f16 0x0001
  // and f64 4.9e-324, are true and may not be flushed to zero.
  const Boundary cases[] = {
      {K::F64, K::Bool, {f64b(-0.0)}, {0}},
      {K::F64, K::Bool, {f64b(4.9e-324)}, {1}},
      {K::F64, K::Bool, {kNaN64}, {1}},
      {K::F32, K::Bool, {f32b(-INFINITY)}, {1}},
      {K::F16, K::Bool, {0x8000}, {0}},
      {K::F16, K::Bool, {0x0001}, {1}},
      {K::F16, K::Bool, {0x7C01}, {1}},
      {K::ComplexF64, K::Bool, {f64b(-0.0), 0}, {0}},
      {K::ComplexF64, K::Bool, {0, kNaN64}, {1}},
      {K::ComplexF64, K::Bool, {0, f64b(1e-300)}, {1}},
      {K::ComplexF32, K::Bool, {0, 0x80000000}, {0}},
      {K::I16, K::Bool, {256}, {1}},
      {K::U64, K::Bool, {p2(63)}, {1}},
      {K::I8, K::Bool, {0x80}, {1}},
      {K::U32, K::Bool, {0}, {0}},
      {K::Bool, K::I8, {2}, {1}},
      {K::Bool, K::U8, {0xFF}, {1}},
      {K::Bool, K::U16, {0x80}, {1}},
      {K::Bool, K::I32, {2}, {1}},
      {K::Bool, K::U64, {0xFF}, {1}},
      {K::Bool, K::F16, {2}, {0x3C00}},
      {K::Bool, K::F32, {0x80}, {f32b(1.0f)}},
      {K::Bool, K::F64, {0xFF}, {f64b(1.0)}},
      {K::Bool, K::ComplexF64, {3}, {f64b(1.0), 0}},
      {K::Bool, K::I64, {0}, {0}},
  };
  // The rows with a bool source use bytes such as 2, 0x80 and 0xFF to show that the byte is
  // reduced to 0 or 1 before it is converted: 0xFF gives 1 in u64 and 1.0 in f64, not 255.
  for (const Boundary& c : cases) check_boundary(c);
}

}  // namespace
}  // namespace voq
