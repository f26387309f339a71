#pragma once

// The micro-kernels of the dense product and the descriptor under which the driver's table
// registers each kernel and form: one section of declarations per instruction set, each defined
// in the file of its instruction set. Internal: not installed.

// GCC and clang on x86 build the vector kernels; elsewhere their micro-kernels and packers are
// null and they are never available.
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

/// Packs rows [0, rowCount) x inner indices [0, depth) of a (row length lda) as slivers of
/// tileRows rows: for each k the tileRows values a(i, k) side by side, each aCopies times. Rows
/// past rowCount are zeros; their results are discarded.
using PackA = void (*)(int rowCount, int depth, const double* a, int lda, int tileRows,
                       double* packed);

/// Packs inner indices [0, depth) x columns [0, colCount) of b (b(k, j) at
/// b[k * bRowStep + j * bColStep]) as slivers of tileCols columns, for each k the sliver's
/// values side by side, the rightmost sliver rounded up to a multiple of narrowStep (0: to
/// tileCols); columns past colCount are zeros.
using PackB = void (*)(int depth, int colCount, const double* b, int bRowStep, int bColStep,
                       int tileCols, int narrowStep, double* packed);

/// The order of the loops around the micro-kernel, and with it the blocking's derivation.
enum class LoopOrder {
    /// Panels of b (NC) outermost, then inner blocks (KC, each as deep as the blocking says but
    /// the last), then blocks of rows of a (MC); over each pair of packed blocks the tiles go
    /// sliver by sliver of b, each sliver down every strip of a. The KC x NC panel of b takes half
    /// of this processor's share of L3.
    PanelsThenSlivers,
    /// The same loops, the tiles strip by strip of a, each MR-row strip along every sliver of b:
    /// the strip stays in L1 while the panel streams past it, so the panel takes all of the share
    /// of L3.
    PanelsThenStrips,
    /// Inner blocks outermost (as equal as whole numbers allow, none deeper than KC), each packing
    /// a for up to MC rows once, then panels of b, then the tiles strip by strip of a. KC puts an
    /// MR x KC strip of a in half of L1, NC the KC x NC panel in three quarters of L2.
    InnerBlocksFirst,
};

/// One kernel in one form, as the driver's table registers it. Built field by field with the
/// setters below, so that every entry names what it sets.
struct Kernel {
    /// The name by which the tests, benchmarks and DISTMATRIX_KERNEL reach this form.
    const char* form = "";
    /// The kernel it is a form of, the name that the products report ("avx2" for
    /// "avx2-half-width"); a form named after its kernel is the kernel's own.
    const char* kernel = "";
    /// The processor feature it needs, as __builtin_cpu_supports spells it; empty for none.
    const char* feature = "";
    bool (*available)() = nullptr;
    /// Whether this processor runs this form best of its kernel's forms; asked only where the
    /// form is available, and true for exactly one form of each kernel.
    bool (*preferred)() = nullptr;
    int tileRows = 0;  ///< MR
    int tileCols = 0;  ///< NR
    /// How many times each value of a stands side by side in the packed block: 1 for a kernel that
    /// reads each value alone, the vector width for one that loads a vector of copies.
    int aCopies = 1;
    LoopOrder loops = LoopOrder::PanelsThenSlivers;
    /// In the panel orders, whether the KC x NR sliver of b may fill all of L1 rather than half.
    bool bSliverFillsL1 = false;
    MicroKernel run = nullptr;
    /// Kernels for the rightmost sliver of b when it is narrower than tileCols: narrow[q - 1] runs
    /// a tile q * narrowStep columns wide (q < tileCols / narrowStep), over b packed that wide.
    /// narrowStep 0: none, and the edge runs through a local tile of the full width.
    int narrowStep = 0;
    const MicroKernel* narrow = nullptr;
    /// For a Gram product, run and narrow over b read from the packed strips of a itself (see
    /// avx512MicroKernelStrips); nullptr where the kernel has no such form. Only a kernel whose
    /// tileCols is a multiple of tileRows, with narrowStep tileRows and one copy of each value
    /// of a, has one.
    MicroKernel runOnStrips = nullptr;
    const MicroKernel* narrowOnStrips = nullptr;
    PackA packA = nullptr;
    /// nullptr for the driver's own packing of b, which copies one value at a time.
    PackB packB = nullptr;

    constexpr Kernel named(const char* formName, const char* kernelName) const {
        Kernel entry = *this;
        entry.form = formName;
        entry.kernel = kernelName;
        return entry;
    }
    constexpr Kernel needs(const char* processorFeature, bool (*isAvailable)()) const {
        Kernel entry = *this;
        entry.feature = processorFeature;
        entry.available = isAvailable;
        return entry;
    }
    constexpr Kernel preferredWhere(bool (*isPreferred)()) const {
        Kernel entry = *this;
        entry.preferred = isPreferred;
        return entry;
    }
    constexpr Kernel tile(int rows, int cols) const {
        Kernel entry = *this;
        entry.tileRows = rows;
        entry.tileCols = cols;
        return entry;
    }
    constexpr Kernel copiesOfA(int copies) const {
        Kernel entry = *this;
        entry.aCopies = copies;
        return entry;
    }
    constexpr Kernel loopOrder(LoopOrder order) const {
        Kernel entry = *this;
        entry.loops = order;
        return entry;
    }
    constexpr Kernel sliverOfBFillsL1() const {
        Kernel entry = *this;
        entry.bSliverFillsL1 = true;
        return entry;
    }
    constexpr Kernel microKernel(MicroKernel kernelRun) const {
        Kernel entry = *this;
        entry.run = kernelRun;
        return entry;
    }
    constexpr Kernel narrowEdges(int step, const MicroKernel* kernels) const {
        Kernel entry = *this;
        entry.narrowStep = step;
        entry.narrow = kernels;
        return entry;
    }
    constexpr Kernel gramOnStrips(MicroKernel kernelRun, const MicroKernel* narrowKernels) const {
        Kernel entry = *this;
        entry.runOnStrips = kernelRun;
        entry.narrowOnStrips = narrowKernels;
        return entry;
    }
    constexpr Kernel packers(PackA aPacker, PackB bPacker = nullptr) const {
        Kernel entry = *this;
        entry.packA = aPacker;
        entry.packB = bPacker;
        return entry;
    }
};

/// The largest register tile of any kernel, for the driver's local edge tile.
constexpr int maxTileElements = 8 * 24;

// portable.cpp: the kernel in plain C++, on every processor.

/// The 6 x 8 tile.
extern const MicroKernel portableMicroKernel;
/// The packing of a, one value per row and k.
extern const PackA portablePackA;

// avx2.cpp: a 6 x 8 tile in twelve AVX2 registers, where the processor has AVX2.

bool haveAvx2();
/// Whether this processor's vector units are half as wide as the AVX2 registers (Zen 1 and
/// Zen+), so that it runs each value of a packed as a vector of four copies, no broadcast.
bool halfWidthVectors();
/// Each value of a broadcast from a block packed one value per row and k.
extern const MicroKernel avx2MicroKernelBroadcast;
extern const PackA avx2PackACompact;
/// Each value of a loaded as a vector of four copies.
extern const MicroKernel avx2MicroKernelCopies;
extern const PackA avx2PackACopies;

// avx512.cpp: an 8 x 24 tile in AVX-512 registers, where the processor has AVX-512F.

bool haveAvx512();
/// Whether a broadcast from memory into a 512-bit register costs this processor an arithmetic
/// slot (Zen 4), so that it runs each value of a packed as a vector of eight copies.
bool broadcastTakesArithmeticSlot();
/// Each value of a broadcast from a block packed one value per row and k; for the right edge
/// the 8 x 8 and 8 x 16 forms, in that order, over b packed as wide.
extern const MicroKernel avx512MicroKernelBroadcast;
extern const MicroKernel avx512MicroKernelsNarrow[2];
/// The same three for a Gram product, b being the packed strips of a itself: vector v of step k
/// of the sliver at b + v * 8 * depth + 8 * k, so that the operand is packed once, as a.
extern const MicroKernel avx512MicroKernelStrips;
extern const MicroKernel avx512MicroKernelsNarrowStrips[2];
extern const PackA avx512PackACompact;
/// Each value of a loaded as a vector of eight copies.
extern const MicroKernel avx512MicroKernelCopies;
extern const PackA avx512PackACopies;
/// The packing of b for both: rows of b eight values at a time, columns through a transpose.
extern const PackB avx512PackB;

}  // namespace productkernels

}  // namespace distmatrix
