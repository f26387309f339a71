#pragma once

// The micro-kernels of the dense product as the blocked driver sees them: one entry per
// instruction set, each defined in the file of its instruction set. Internal: not installed.

// GCC and clang on x86 build the vector kernels; elsewhere their entries run nothing and are never
// available.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define DISTMATRIX_HAVE_AVX2_KERNEL 1
#endif

namespace distmatrix {

namespace productkernels {

// The arithmetic of every kernel. Each step of a sum is s = s + p, where p = a * b is rounded on
// its own: two instructions, never one fused multiply-add, whatever the compiler's flags
// (-march=native, -mfma, -ffp-contract=fast). On x86 and AArch64 each multiply and each add is one
// instruction of inline assembly, which the compiler can neither fuse with another nor reorder:
// the multiply takes a first and b second, the add the running sum first and the product second.
// When both operands of an instruction are NaN these processors return the first, so a NaN in the
// result is the first NaN met in the defining loop's order: the running sum's, else a(i, k)'s,
// else b(k, j)'s, else the processor's default NaN made by 0 * inf or inf - inf.

/// Accumulates into the MR x NR tile c (row length ldc) the products of the packed sliver a (KC
/// steps of MR values, each repeated aCopies times) and the packed sliver b (KC steps of NR
/// values). With accumulate false the tile starts at +0.0 instead of being read.
using MicroKernel = void (*)(int depth, const double* a, const double* b, double* c, int ldc,
                             bool accumulate);

/// One micro-kernel and the layout of the packed blocks it reads.
struct Kernel {
    const char* name;
    /// The processor feature it needs, as __builtin_cpu_supports spells it; empty for none.
    const char* feature;
    bool (*available)();
    int tileRows;  ///< MR
    int tileCols;  ///< NR
    /// How many times each value of a stands side by side in the packed block: 1 for a kernel that
    /// reads each value alone, the vector width for one that loads a vector of copies.
    int aCopies;
    /// The share of L1 that the KC x NR sliver of b may fill, in percent.
    int l1Percent;
    /// The order of the register tiles over a packed block of a and one of b: true walks each
    /// MR-row strip of a along every NR-column sliver of b (the strip stays in L1 while b streams
    /// past it), false each sliver of b down every strip of a.
    bool stripsOuter;
    MicroKernel run;
    /// Packs rows [0, rowCount) x inner indices [0, depth) of a (row length lda) as slivers of
    /// tileRows rows: for each k the tileRows values a(i, k) side by side, each aCopies times. Rows
    /// past rowCount are zeros; their results are discarded.
    void (*pack)(int rowCount, int depth, const double* a, int lda, int tileRows, double* packed);
    /// The order of the loops around the kernel: false for panels of b outermost, then inner
    /// blocks (each blockDepth deep but the last), then blocks of rows of a; true for inner blocks
    /// outermost (as equal as whole numbers allow, none deeper than blockDepth), each packing a
    /// for (up to blockRows) rows once, then panels of b, then every tile along each strip of a.
    bool innerBlocksOuter = false;
    /// Kernels for the rightmost sliver of b when it is narrower than tileCols: narrow[q - 1] runs
    /// a tile q * narrowStep columns wide (q < tileCols / narrowStep), over b packed that wide.
    /// narrowStep 0: none, and the edge runs through a local tile of the full width.
    int narrowStep = 0;
    const MicroKernel* narrow = nullptr;
    /// Packs b as packB in the driver does, with the rightmost sliver as wide as its kernel
    /// (see narrow); nullptr for the driver's own.
    void (*packB)(int depth, int colCount, const double* b, int bRowStep, int bColStep,
                  int tileCols, int narrowStep, double* packed) = nullptr;
};

/// The largest register tile of any kernel, for the driver's local edge tile.
constexpr int maxTileElements = 8 * 24;

/// The kernel in plain C++, on every processor.
extern const Kernel portableKernel;
/// The AVX2 kernel, where the processor has AVX2.
extern const Kernel avx2Kernel;
/// The AVX2 kernel in the form for cores whose vector units are half as wide as its registers
/// (Zen 1 and Zen+): each value of a packed as a vector of four copies, no broadcast.
extern const Kernel avx2KernelHalfWidth;
/// Whether this processor's vector units are half as wide as the AVX2 registers.
bool halfWidthVectors();
/// The AVX-512 kernel, where the processor has AVX-512F.
extern const Kernel avx512Kernel;
/// The AVX-512 kernel in the form for cores on which a broadcast from memory takes a slot of the
/// arithmetic (Zen 4): each value of a packed as a vector of eight copies, no broadcast.
extern const Kernel avx512KernelCopies;
/// Whether a broadcast from memory into a 512-bit register costs this processor an arithmetic slot.
bool broadcastTakesArithmeticSlot();

}  // namespace productkernels

}  // namespace distmatrix
