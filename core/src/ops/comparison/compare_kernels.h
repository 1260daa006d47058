// Row kernels of the comparisons and of the closeness test. Every kernel
// writes one bool byte (1 or 0) per element.
#pragma once

#include <cstdint>

#include "ops/elementwise/kernel.h"
#include "scalar_type.h"

namespace voq {

// The four computed comparisons. a > b and a >= b are less and less_equal
// with the operands exchanged, so they have no kernels of their own.
enum class CompareOp : uint8_t { Less, LessEqual, Equal, NotEqual };

// Whether the comparison kernels were compiled for `isa` and the processor
// runs it. Every set gives the same bytes; the plain selectors use the widest
// the CPU supports, the `_on` forms let tests and benchmarks pick one. The
// AVX2 sets differ in their contiguous-input variants only (g++ narrows
// 8-byte comparisons to bytes in vectors only with 256-bit registers); the
// AVX2 f16 closeness kernels also convert with F16C where the processor has it.
bool kernel_isa_supported(KernelIsa isa);

// The kernels of `op` on two operands of `kind`, or nullptr where the
// operation has none (the ordering comparisons on complex kinds). Equality
// of the unsigned kinds uses the kernels of the signed kind of their width.
const KernelSet* compare_kernel_set(CompareOp op, ScalarKind kind);
const KernelSet* compare_kernel_set_on(KernelIsa isa, CompareOp op, ScalarKind kind);

// The kernels of `op` on a left operand of `left` and a right one of
// `right`: those above where the two are one kind, the exact comparisons of
// i64 with u64 in either order (a negative i64 is below every u64), nullptr
// for any other pair.
const KernelSet* compare_kernel_set(CompareOp op, ScalarKind left, ScalarKind right);
const KernelSet* compare_kernel_set_on(KernelIsa isa, CompareOp op, ScalarKind left,
                                       ScalarKind right);

// The closeness kernels of `kind` (f16, f32, f64 and both complex kinds;
// nullptr for the others). They read the node's `ApproxEqTolerances` of that
// kind through the first parameter pointer.
const KernelSet* isclose_kernel_set(ScalarKind kind);
const KernelSet* isclose_kernel_set_on(KernelIsa isa, ScalarKind kind);

}  // namespace voq
