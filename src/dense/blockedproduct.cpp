// The dense product's driver: the kernel table and the choice of a kernel, the probing of the
// caches, the blocking derived from them, the packing of b and the five loops around the
// micro-kernel. Relies on the kernels of kernels/ and on matrix.h for the interface it serves.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "dense/product.h"
#include "kernels/kernel.h"
#include "matrix.h"
#include "productkernels.h"
#include "settings.h"

namespace distmatrix {

using productkernels::Kernel;
using productkernels::maxTileElements;

namespace {

// The blocked product. c = a * b is computed in one of two loop orders, as the kernel asks. The
// one BLIS uses: column panels of b (NC wide), within them blocks of the inner index in ascending
// order (KC deep) with the block of b packed, within those row blocks of a (MC tall) with the
// block of a packed. Or blocks of the inner index outermost, within them row blocks of a packed
// once, within those panels of b, each packed. Either way an MR x NR register tile of c per
// micro-kernel call, the tiles over a pair of packed blocks in the order the kernel asks for
// (strip by strip of a, or sliver by sliver of b). Every element of c keeps its own sum: it
// starts at +0.0, takes the rounded products of the first inner block in ascending k, is stored,
// and the next inner block reloads it and goes on adding. Storing and reloading a double changes
// nothing, so each element is the same as that of the plain loop, bit for bit, whatever the kernel
// and the block sizes. The inner index is never padded (a padded 0 * inf would turn a sum into
// NaN); tiles at the bottom edge, and at the right edge where the kernel has no narrow form that
// fits, run on a local tile whose extra rows and columns are computed from zeros and discarded.

// Every kernel of this build, the preferred one last. The AVX-512 kernel is preferred wherever the
// processor has it.
const Kernel* const kernels[] = {&productkernels::portableKernel, &productkernels::avx2Kernel,
                                 &productkernels::avx512Kernel};

// The kernels under their own names, and the forms that a kernel takes on some processors under
// names of their own, by which the tests and benchmarks reach them on any processor.
struct NamedKernel {
    const char* name;
    const Kernel* kernel;
};
const NamedKernel namedKernels[] = {{"portable", &productkernels::portableKernel},
                                    {"avx2", &productkernels::avx2Kernel},
                                    {"avx2-half-width", &productkernels::avx2KernelHalfWidth},
                                    {"avx512", &productkernels::avx512Kernel},
                                    {"avx512-copies", &productkernels::avx512KernelCopies}};

// The form of the kernel that this processor runs best.
const Kernel& forThisProcessor(const Kernel& kernel) {
    if (&kernel == &productkernels::avx2Kernel && productkernels::halfWidthVectors()) {
        return productkernels::avx2KernelHalfWidth;
    }
    if (&kernel == &productkernels::avx512Kernel &&
        productkernels::broadcastTakesArithmeticSlot()) {
        return productkernels::avx512KernelCopies;
    }
    return kernel;
}

std::string kernelList() {
    std::string list;
    for (const Kernel* kernel : kernels) {
        list += list.empty() ? "" : ", ";
        list += kernel->name;
    }
    return list;
}

// The kernel of that name, refused by std::invalid_argument when there is none and by
// std::runtime_error when this processor lacks its feature; each message starts with origin.
const Kernel& kernelNamed(const std::string& name, const std::string& origin,
                          bool needsProcessor = true) {
    for (const NamedKernel& entry : namedKernels) {
        const Kernel& kernel = *entry.kernel;
        if (name == entry.name) {
            if (!needsProcessor) {
                return kernel;
            }
            if (!kernel.available()) {
                std::string message = origin;
                message += ": the ";
                message += name;
                message += " kernel needs ";
                message += kernel.feature;
                message += ", which this processor lacks";
                throw std::runtime_error(message);
            }
            return name == kernel.name ? forThisProcessor(kernel) : kernel;
        }
    }
    std::string message = origin;
    message += ": unknown product kernel \"";
    message += name;
    message += "\" (the kernels are ";
    message += kernelList();
    message += ")";
    throw std::invalid_argument(message);
}

// The largest cache size taken as such, 2^40 bytes (2^24 where long has 32 bits): small enough
// that the blocking's arithmetic on it cannot overflow a long, and beyond any cache.
constexpr long largestCacheSize = static_cast<long>(std::min<long long>(1LL << 40, LONG_MAX / 128));

// Bytes in a size such as "32K" or "1024K" from /sys; 0 when unreadable or beyond
// largestCacheSize.
long parseCacheSize(const std::string& text) {
    constexpr long long largest = largestCacheSize;
    std::size_t digits = 0;
    long long value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        value = value * 10 + (text[digits] - '0');
        if (value > largest) {
            return 0;
        }
        ++digits;
    }
    if (digits == 0 || value == 0) {
        return 0;
    }
    const char unit = digits < text.size() ? text[digits] : '\0';
    const int shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : 0;
    if (value > largest >> shift) {
        return 0;
    }
    return static_cast<long>(value << shift);
}

// How many processors a list such as "0-14" or "0-3,8-11" names; 0 when unreadable.
int countCpus(const std::string& list) {
    long count = 0;
    std::istringstream ranges(list);
    std::string range;
    while (std::getline(ranges, range, ',')) {
        int first = 0;
        int last = 0;
        const int fields = std::sscanf(range.c_str(), "%d-%d", &first, &last);
        if (fields == 1) {
            last = first;
        } else if (fields != 2 || last < first) {
            return 0;
        }
        if (first < 0) {
            return 0;
        }
        count += static_cast<long>(last) - first + 1;
        if (count > INT_MAX) {
            return 0;
        }
    }
    return static_cast<int>(count);
}

std::string firstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

long positiveOrZero(long value) { return value > 0 ? value : 0; }

}  // namespace

productkernels::CacheSizes productkernels::cacheSizes() {
    CacheSizes sizes{0, 0, 0, 0};
    // The caches of the first processor as Linux describes them; a virtual machine may describe
    // none, or only some.
    for (int index = 0; index < 16; ++index) {
        const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index);
        const std::string level = firstLine(dir + "/level");
        if (level.empty()) {
            break;
        }
        const std::string type = firstLine(dir + "/type");
        const long size = parseCacheSize(firstLine(dir + "/size"));
        if (level == "1" && type == "Data") {
            sizes.level1 = size;
        } else if (level == "2" && type == "Unified") {
            sizes.level2 = size;
        } else if (level == "3" && type == "Unified") {
            sizes.level3 = size;
            sizes.level3Sharers = countCpus(firstLine(dir + "/shared_cpu_list"));
        }
    }
    // What the C library knows, for what /sys did not say.
#ifdef _SC_LEVEL1_DCACHE_SIZE
    if (sizes.level1 == 0) {
        sizes.level1 = positiveOrZero(sysconf(_SC_LEVEL1_DCACHE_SIZE));
    }
    if (sizes.level2 == 0) {
        sizes.level2 = positiveOrZero(sysconf(_SC_LEVEL2_CACHE_SIZE));
    }
    if (sizes.level3 == 0) {
        sizes.level3 = positiveOrZero(sysconf(_SC_LEVEL3_CACHE_SIZE));
    }
#endif
    // Without a better count, every online processor shares the last level.
    if (sizes.level3 > 0 && sizes.level3Sharers <= 0) {
        sizes.level3Sharers = std::max(1, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    }
    return sizes;
}

namespace {

// value clamped to [least, most] and rounded down to a multiple of multiple; least and most are
// multiples of it.
int clampToMultiple(long value, int multiple, int least, int most) {
    const long clamped = std::min<long>(most, std::max<long>(least, value));
    return static_cast<int>(clamped / multiple * multiple);
}

// The blocking of a kernel for these caches, the way BLIS derives it: the KC x NR sliver of b in
// its share of L1, the MC x KC block of a (with its copies) in half of L2, the KC x NC panel of b
// in half of this processor's share of L3, or in all of it for a kernel that walks each strip of a
// along the whole panel (the panel streams past the strip; on Zen 3 the wider panel ran the Gram
// shape 1024 x 8192 times 8192 x 1024 at 0.91x OpenBLAS against 0.81x). Every processor that
// shares L3 may run a process of the same job, so each gets an equal share. Unknown sizes fall
// back to small common ones.
Matrix::ProductBlocking deriveBlocking(const Kernel& kernel,
                                       const productkernels::CacheSizes& caches) {
    constexpr long fallbackLevel1 = 32L << 10;
    constexpr long fallbackLevel2 = 256L << 10;
    constexpr long fallbackLevel3Share = 1L << 20;
    // Sizes beyond any cache count as that largest one, so that no product below overflows.
    const auto known = [](long size, long fallback) {
        return size > 0 ? std::min(size, largestCacheSize) : fallback;
    };
    const long level1 = known(caches.level1, fallbackLevel1);
    const long level2 = known(caches.level2, fallbackLevel2);
    const long level3Share = caches.level3 > 0 && caches.level3Sharers > 0
                                 ? known(caches.level3, 0) / caches.level3Sharers
                                 : fallbackLevel3Share;
    const long bytes = sizeof(double);
    Matrix::ProductBlocking blocking{};
    blocking.tileRows = kernel.tileRows;
    blocking.tileCols = kernel.tileCols;
    // Each size clamped to a range that works whatever the caches report (a virtual machine may
    // report an L3 of one processor's own, or sizes of no real cache), and to whole tiles. KC
    // between 64 and 512: shorter runs spend more on loading and storing the tile of c.
    if (kernel.innerBlocksOuter) {
        // The MR x KC strip of a in half of L1 and the KC x NC panel of b in three quarters of
        // L2, the panel's slivers passing the strip; a packed for at most 512 rows at once. On
        // Zen 5 (48 KiB L1, 1 MiB L2: KC 384, NC 240) that ran 0.99-1.27x OpenBLAS on one core,
        // against 0.93-1.27x for panels of 480 columns, and 0.89-1.28x with KC 512 and all rows.
        blocking.blockDepth =
            clampToMultiple(level1 / 2 / (kernel.tileRows * kernel.aCopies * bytes), 8, 64, 512);
        blocking.blockRows = 512 / kernel.tileRows * kernel.tileRows;
        blocking.blockCols =
            clampToMultiple(level2 * 3 / 4 / (blocking.blockDepth * bytes), kernel.tileCols,
                            4 * kernel.tileCols, 8192 / kernel.tileCols * kernel.tileCols);
        return blocking;
    }
    blocking.blockDepth =
        clampToMultiple(level1 * kernel.l1Percent / 100 / (kernel.tileCols * bytes), 8, 64, 512);
    blocking.blockRows =
        clampToMultiple(level2 / 2 / (blocking.blockDepth * kernel.aCopies * bytes),
                        kernel.tileRows, kernel.tileRows, 4096 / kernel.tileRows * kernel.tileRows);
    blocking.blockCols = clampToMultiple(
        level3Share / (kernel.stripsOuter ? 1 : 2) / (blocking.blockDepth * bytes), kernel.tileCols,
        4 * kernel.tileCols, 8192 / kernel.tileCols * kernel.tileCols);
    return blocking;
}

// The kernel and blocking of this process.
struct ProductSetup {
    const Kernel* kernel;
    Matrix::ProductBlocking blocking;
};

// Chosen at the first product: the kernel that DISTMATRIX_KERNEL names, or else the preferred one
// this processor runs, with the blocking of this machine's caches.
ProductSetup chooseSetup() {
    const Kernel* kernel = nullptr;
    const std::string choice = settings::kernel();
    if (!choice.empty()) {
        kernel = &kernelNamed(choice, "DISTMATRIX_KERNEL=" + choice);
    } else {
        for (const Kernel* candidate : kernels) {
            if (candidate->available()) {
                kernel = &forThisProcessor(*candidate);
            }
        }
    }
    return {kernel, deriveBlocking(*kernel, productkernels::cacheSizes())};
}

// A failed choice throws, and the next product tries again (and throws again).
const ProductSetup& productSetup() {
    static const ProductSetup setup = chooseSetup();
    return setup;
}

int roundUp(int value, int multiple) { return (value + multiple - 1) / multiple * multiple; }

// The width of the packed sliver of b whose first width columns lie inside b: the kernel's
// tileCols, or for a narrower rightmost sliver the width of the narrow kernel that runs it.
int sliverWidth(const Kernel& kernel, int width) {
    return width < kernel.tileCols && kernel.narrowStep > 0 ? roundUp(width, kernel.narrowStep)
                                                            : kernel.tileCols;
}

// Packs inner indices [0, depth) x columns [0, colCount) of b as slivers of NR columns: for each k
// the NR values b(k, j) side by side, the rightmost sliver as wide as sliverWidth says. Columns
// past colCount are zeros; their results are discarded.
void packB(const Kernel& kernel, int depth, int colCount, const double* b, int bRowStep,
           int bColStep, double* packed) {
    if (kernel.packB != nullptr) {
        kernel.packB(depth, colCount, b, bRowStep, bColStep, kernel.tileCols, kernel.narrowStep,
                     packed);
        return;
    }
    for (int j0 = 0; j0 < colCount; j0 += kernel.tileCols) {
        const int width = std::min(kernel.tileCols, colCount - j0);
        const int packedWidth = sliverWidth(kernel, width);
        for (int k = 0; k < depth; ++k) {
            const double* row = b + static_cast<std::ptrdiff_t>(k) * bRowStep;
            for (int j = 0; j < width; ++j) {
                packed[j] = row[static_cast<std::ptrdiff_t>(j0 + j) * bColStep];
            }
            for (int j = width; j < packedWidth; ++j) {
                packed[j] = 0.0;
            }
            packed += packedWidth;
        }
    }
}

// Asks for the cache lines of rows [0, rowCount) x columns [0, colCount) of the tile at c (row
// length ldc) to be fetched for writing.
void prefetchTile(const double* c, int ldc, int rowCount, int colCount) {
    constexpr int lineDoubles = 8;
    for (int i = 0; i < rowCount; ++i) {
        const double* row = c + static_cast<std::ptrdiff_t>(i) * ldc;
        for (int j = 0; j < colCount; j += lineDoubles) {
            __builtin_prefetch(row + j, 1);
        }
        __builtin_prefetch(row + colCount - 1, 1);
    }
}

// 64-byte alignment: no vector load of a packed block straddles two cache lines.
constexpr int alignDoubles = 8;

// This thread's buffer for both packed blocks of an m x depth by depth x n product, grown to fit.
// It is kept for the thread's next products: allocating it and faulting its pages in afresh costs
// as much as a small product.
std::vector<double>& packingBuffer(const Kernel& kernel, const Matrix::ProductBlocking& blocking,
                                   int m, int n, int depth) {
    thread_local std::vector<double> packed;
    const int panelCols = roundUp(std::min(n, blocking.blockCols), kernel.tileCols);
    const int panelRows = roundUp(std::min(m, blocking.blockRows), kernel.tileRows);
    const int panelDepth = std::min(depth, blocking.blockDepth);
    const std::size_t packedSize =
        static_cast<std::size_t>(panelDepth) *
            (panelCols + static_cast<std::size_t>(panelRows) * kernel.aCopies) +
        alignDoubles;
    if (packed.size() < packedSize) {
        packed.resize(packedSize);
    }
    return packed;
}

// One kernel call on the tile of c at cTile (row length ldc), of which the first rowCount rows
// and colCount columns lie inside c: in place when that is the whole register tile, else through
// a local tile whose other elements are computed from zeros and discarded.
void runTile(const Kernel& kernel, int depth, const double* aSliver, const double* bSliver,
             double* cTile, int ldc, int rowCount, int colCount, bool accumulate) {
    const int tileRows = kernel.tileRows;
    const int tileCols = sliverWidth(kernel, colCount);
    const productkernels::MicroKernel run =
        tileCols == kernel.tileCols ? kernel.run : kernel.narrow[tileCols / kernel.narrowStep - 1];
    if (rowCount == tileRows && colCount == tileCols) {
        run(depth, aSliver, bSliver, cTile, ldc, accumulate);
        return;
    }
    double edgeTile[maxTileElements];
    for (int i = 0; i < tileRows; ++i) {
        for (int j = 0; j < tileCols; ++j) {
            edgeTile[i * tileCols + j] =
                accumulate && i < rowCount && j < colCount ? cTile[i * ldc + j] : 0.0;
        }
    }
    run(depth, aSliver, bSliver, edgeTile, tileCols, accumulate);
    for (int i = 0; i < rowCount; ++i) {
        for (int j = 0; j < colCount; ++j) {
            cTile[i * ldc + j] = edgeTile[i * tileCols + j];
        }
    }
}

// The MR x NR register tiles over a packed block of a (rows [i0, i0 + height) of the product) and
// one of b (columns [j0, j0 + width)), one kernel call each, strip by strip of a or sliver by
// sliver of b; c points at element (i0, j0). Only the tiles that hold some element (i, j) with
// j <= i + lowerOffset.
void runTiles(const Kernel& kernel, bool stripsOuter, int kc, int i0, int height, int j0, int width,
              const double* packedA, const double* packedB, double* c, int ldc, bool accumulate,
              long long lowerOffset) {
    const int tileRows = kernel.tileRows;
    const int tileCols = kernel.tileCols;
    const int tilesDown = (height + tileRows - 1) / tileRows;
    const int tilesAcross = (width + tileCols - 1) / tileCols;
    const int tileCount = tilesDown * tilesAcross;
    const auto tileAt = [&](int t) {
        return stripsOuter
                   ? std::pair<int, int>{t / tilesAcross * tileRows, t % tilesAcross * tileCols}
                   : std::pair<int, int>{t % tilesDown * tileRows, t / tilesDown * tileCols};
    };
    for (int t = 0; t < tileCount; ++t) {
        const auto [ir, jr] = tileAt(t);
        const int tileHeight = std::min(tileRows, height - ir);
        if (j0 + jr > static_cast<long long>(i0 + ir + tileHeight - 1) + lowerOffset) {
            continue;  // wholly above the diagonal
        }
        // The kernel starts from the tile of c: fetch the next tile's rows while this one is
        // computed.
        if (t + 1 < tileCount) {
            const auto [nextRow, nextCol] = tileAt(t + 1);
            prefetchTile(c + static_cast<std::ptrdiff_t>(nextRow) * ldc + nextCol, ldc,
                         std::min(tileRows, height - nextRow), std::min(tileCols, width - nextCol));
        }
        runTile(kernel, kc, packedA + static_cast<std::ptrdiff_t>(ir) * kc * kernel.aCopies,
                packedB + static_cast<std::ptrdiff_t>(jr) * kc,
                c + static_cast<std::ptrdiff_t>(ir) * ldc + jr, ldc, tileHeight,
                std::min(tileCols, width - jr), accumulate);
    }
}

// c = a * b as Matrix::multiplyInto describes it, on the given kernel and blocking, c's rows
// being ldc apart; with continuing, c += a * b as Matrix::multiplyAddInto describes it: each
// element's sum goes on from its present value, as it goes on from one inner block to the next.
// Only the register tiles that hold some element (i, j) with j <= i + lowerOffset, the others
// left as they were.
void multiplyBlocked(const Kernel& kernel, const Matrix::ProductBlocking& blocking, int m, int n,
                     int depth, const double* a, int lda, const double* b, int bRowStep,
                     int bColStep, double* c, int ldc, bool continuing,
                     long long lowerOffset = dense::everyTile) {
    if (m == 0 || n == 0) {
        return;
    }
    if (depth == 0) {
        // Every sum runs over no terms: it stays where it was, or is +0.0.
        if (!continuing) {
            for (int i = 0; i < m; ++i) {
                std::fill(c + static_cast<std::ptrdiff_t>(i) * ldc,
                          c + static_cast<std::ptrdiff_t>(i) * ldc + n, 0.0);
            }
        }
        return;
    }
    const int blockRows = blocking.blockRows;
    const int blockDepth = blocking.blockDepth;
    const int blockCols = blocking.blockCols;

    const int panelCols = roundUp(std::min(n, blockCols), kernel.tileCols);
    const int panelDepth = std::min(depth, blockDepth);
    std::vector<double>& packed = packingBuffer(kernel, blocking, m, n, depth);
    const std::size_t misalignment =
        reinterpret_cast<std::uintptr_t>(packed.data()) / sizeof(double) % alignDoubles;
    double* const packedB = packed.data() + (alignDoubles - misalignment) % alignDoubles;
    double* const packedA = packedB + static_cast<std::size_t>(panelDepth) * panelCols;
    const auto cAt = [&](int i, int j) { return c + static_cast<std::ptrdiff_t>(i) * ldc + j; };
    const auto bAt = [&](int k, int j) {
        return b + static_cast<std::ptrdiff_t>(k) * bRowStep +
               static_cast<std::ptrdiff_t>(j) * bColStep;
    };

    if (kernel.innerBlocksOuter) {
        // pc: inner blocks in ascending order, as deep as whole numbers allow them to be equal
        // (blockCount blocks, the first depth % blockCount one deeper).
        const int blockCount = (depth + blockDepth - 1) / blockDepth;
        int k0 = 0;
        for (int block = 0; block < blockCount; ++block) {
            const int kc = depth / blockCount + (block < depth % blockCount ? 1 : 0);
            const bool accumulate = continuing || k0 > 0;
            // ic: row blocks of a and c, packed once for every panel of b.
            for (int i0 = 0; i0 < m; i0 += blockRows) {
                const int height = std::min(blockRows, m - i0);
                const long long lastColumn = static_cast<long long>(i0 + height - 1) + lowerOffset;
                if (lastColumn < 0) {
                    continue;  // the whole block lies above the diagonal
                }
                kernel.pack(height, kc, a + static_cast<std::ptrdiff_t>(i0) * lda + k0, lda,
                            kernel.tileRows, packedA);
                // jc: panels of b, each packed and then walked strip by strip of a.
                for (int j0 = 0; j0 < n && j0 <= lastColumn; j0 += blockCols) {
                    const int width = std::min(blockCols, n - j0);
                    packB(kernel, kc, width, bAt(k0, j0), bRowStep, bColStep, packedB);
                    runTiles(kernel, true, kc, i0, height, j0, width, packedA, packedB, cAt(i0, j0),
                             ldc, accumulate, lowerOffset);
                }
            }
            k0 += kc;
        }
        return;
    }

    // jc: column panels of b and c, NC (blockCols) wide.
    for (int j0 = 0; j0 < n; j0 += blockCols) {
        const int width = std::min(blockCols, n - j0);
        // pc: inner blocks of KC (blockDepth) in ascending order, each packing its KC x NC block
        // of b; each element's sum goes on where the last block left it.
        for (int k0 = 0; k0 < depth; k0 += blockDepth) {
            const int kc = std::min(blockDepth, depth - k0);
            const bool accumulate = continuing || k0 > 0;
            packB(kernel, kc, width, bAt(k0, j0), bRowStep, bColStep, packedB);
            // ic: row blocks of a and c, MC (blockRows) tall, each packing its MC x KC block of a.
            for (int i0 = 0; i0 < m; i0 += blockRows) {
                const int height = std::min(blockRows, m - i0);
                if (j0 > static_cast<long long>(i0 + height - 1) + lowerOffset) {
                    continue;  // the whole block lies above the diagonal
                }
                kernel.pack(height, kc, a + static_cast<std::ptrdiff_t>(i0) * lda + k0, lda,
                            kernel.tileRows, packedA);
                runTiles(kernel, kernel.stripsOuter, kc, i0, height, j0, width, packedA, packedB,
                         cAt(i0, j0), ldc, accumulate, lowerOffset);
            }
        }
    }
}

}  // namespace

std::vector<std::string> productkernels::names() {
    std::vector<std::string> list;
    for (const Kernel* kernel : kernels) {
        list.emplace_back(kernel->name);
    }
    return list;
}

std::vector<std::string> productkernels::forms() {
    std::vector<std::string> list;
    for (const NamedKernel& entry : namedKernels) {
        list.emplace_back(entry.name);
    }
    return list;
}

std::string productkernels::missingFeature(const std::string& kernel) {
    for (const NamedKernel& candidate : namedKernels) {
        if (kernel == candidate.name) {
            return candidate.kernel->available() ? std::string()
                                                 : std::string(candidate.kernel->feature);
        }
    }
    kernelNamed(kernel, "productkernels");  // throws std::invalid_argument
    return {};
}

Matrix::ProductBlocking productkernels::blocking(const std::string& kernel) {
    return deriveBlocking(kernelNamed(kernel, "productkernels"), productkernels::cacheSizes());
}

Matrix::ProductBlocking productkernels::blockingFor(const std::string& kernel,
                                                    const CacheSizes& caches) {
    return deriveBlocking(kernelNamed(kernel, "productkernels", false), caches);
}

namespace {

void requireFittingBlocking(const Kernel& chosen, const Matrix::ProductBlocking& blocking,
                            const std::string& kernel) {
    if (blocking.tileRows != chosen.tileRows || blocking.tileCols != chosen.tileCols ||
        blocking.blockRows < 1 || blocking.blockRows % chosen.tileRows != 0 ||
        blocking.blockDepth < 1 || blocking.blockCols < 1 ||
        blocking.blockCols % chosen.tileCols != 0) {
        throw std::invalid_argument(
            "productkernels: the blocking does not fit the register tile of the " + kernel +
            " kernel");
    }
}

}  // namespace

void productkernels::multiply(const std::string& kernel, const Matrix::ProductBlocking& blocking,
                              int m, int n, int depth, const double* a, int lda, const double* b,
                              int bRowStep, int bColStep, double* c) {
    const Kernel& chosen = kernelNamed(kernel, "productkernels");
    requireFittingBlocking(chosen, blocking, kernel);
    multiplyBlocked(chosen, blocking, m, n, depth, a, lda, b, bRowStep, bColStep, c, n, false);
}

void productkernels::multiplyAdd(const std::string& kernel, const Matrix::ProductBlocking& blocking,
                                 int m, int n, int depth, const double* a, int lda, const double* b,
                                 int bRowStep, int bColStep, double* c, int ldc) {
    const Kernel& chosen = kernelNamed(kernel, "productkernels");
    requireFittingBlocking(chosen, blocking, kernel);
    multiplyBlocked(chosen, blocking, m, n, depth, a, lda, b, bRowStep, bColStep, c, ldc, true);
}

std::string Matrix::productKernel() { return productSetup().kernel->name; }

Matrix::ProductBlocking Matrix::productBlocking() { return productSetup().blocking; }

void dense::prepare(int m, int n, int depth) {
    const ProductSetup& setup = productSetup();
    if (m > 0 && n > 0 && depth > 0) {
        packingBuffer(*setup.kernel, setup.blocking, m, n, depth);
    }
}

int dense::blockDepth() { return productSetup().blocking.blockDepth; }

void dense::multiply(int m, int n, int depth, const double* a, int lda, const double* b,
                     int bRowStep, int bColStep, double* c, int ldc, Start start,
                     long long lowerOffset) {
    const ProductSetup& setup = productSetup();
    multiplyBlocked(*setup.kernel, setup.blocking, m, n, depth, a, lda, b, bRowStep, bColStep, c,
                    ldc, start == Start::Accumulate, lowerOffset);
}

}  // namespace distmatrix
