// The dense product's driver: the kernel table and the choice of a kernel, the probing of the
// caches, the blocking derived from them, the packing of b and the five loops around the
// micro-kernel. Relies on the kernels of kernels/ and on matrix.h for the interface it serves.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "kernels/kernel.h"
#include "matrix.h"
#include "productkernels.h"

namespace distmatrix {

using productkernels::Kernel;
using productkernels::maxTileElements;

namespace {

// The blocked product. c = a * b is computed the way BLIS does it: column panels of b (NC wide),
// within them blocks of the inner index in ascending order (KC deep) with the block of b packed,
// within those row blocks of a (MC tall) with the block of a packed, and an MR x NR register tile
// of c per micro-kernel call. Every element of c keeps its own sum: it starts at +0.0, takes the
// rounded products of the first inner block in ascending k, is stored, and the next inner block
// reloads it and goes on adding. Storing and reloading a double changes nothing, so each element
// is the same as that of the plain loop, bit for bit, whatever the kernel and the block sizes. The
// inner index is never padded (a padded 0 * inf would turn a sum into NaN); tiles at the right and
// bottom edges run on a local MR x NR tile whose extra rows and columns are computed from zeros
// and discarded.

// Every kernel of this build, the preferred one last. The AVX-512 kernel is preferred wherever the
// processor has it.
const Kernel* const kernels[] = {&productkernels::portableKernel, &productkernels::avx2Kernel,
                                 &productkernels::avx512Kernel};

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
const Kernel& kernelNamed(const std::string& name, const std::string& origin) {
    for (const Kernel* entry : kernels) {
        const Kernel& kernel = *entry;
        if (name == kernel.name) {
            if (!kernel.available()) {
                std::string message = origin;
                message += ": the ";
                message += name;
                message += " kernel needs ";
                message += kernel.feature;
                message += ", which this processor lacks";
                throw std::runtime_error(message);
            }
            return kernel;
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

// Bytes in a size such as "32K" or "1024K" from /sys; 0 when unreadable.
long parseCacheSize(const std::string& text) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || value <= 0) {
        return 0;
    }
    switch (*end) {
        case 'K':
            return value << 10;
        case 'M':
            return value << 20;
        case 'G':
            return value << 30;
        default:
            return value;
    }
}

// How many processors a list such as "0-14" or "0-3,8-11" names; 0 when unreadable.
int countCpus(const std::string& list) {
    int count = 0;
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
        count += last - first + 1;
    }
    return count;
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

int roundDownTo(long value, int multiple, int least) {
    return static_cast<int>(std::max<long>(least, value / multiple * multiple));
}

// The blocking of a kernel for these caches, the way BLIS derives it: the KC x NR sliver of b in
// its share of L1, the MC x KC block of a (with its copies) in half of L2, the KC x NC panel of b
// in half of this processor's share of L3. Every processor that shares L3 may run a process of
// the same job, so each gets an equal share. Unknown sizes fall back to small common ones.
Matrix::ProductBlocking blockingFor(const Kernel& kernel,
                                    const productkernels::CacheSizes& caches) {
    constexpr long fallbackLevel1 = 32L << 10;
    constexpr long fallbackLevel2 = 256L << 10;
    constexpr long fallbackLevel3Share = 1L << 20;
    const long level1 = caches.level1 > 0 ? caches.level1 : fallbackLevel1;
    const long level2 = caches.level2 > 0 ? caches.level2 : fallbackLevel2;
    const long level3Share = caches.level3 > 0 && caches.level3Sharers > 0
                                 ? caches.level3 / caches.level3Sharers
                                 : fallbackLevel3Share;
    const long bytes = sizeof(double);
    Matrix::ProductBlocking blocking{};
    blocking.tileRows = kernel.tileRows;
    blocking.tileCols = kernel.tileCols;
    // KC between 64 and 512: shorter runs spend more on loading and storing the tile of c.
    blocking.blockDepth = std::min(
        512, roundDownTo(level1 * kernel.l1Percent / 100 / (kernel.tileCols * bytes), 8, 64));
    blocking.blockRows =
        std::min(4096, roundDownTo(level2 / 2 / (blocking.blockDepth * kernel.aCopies * bytes),
                                   kernel.tileRows, kernel.tileRows));
    blocking.blockCols = std::min(8192, roundDownTo(level3Share / 2 / (blocking.blockDepth * bytes),
                                                    kernel.tileCols, 4 * kernel.tileCols));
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
    const char* choice = std::getenv("DISTMATRIX_KERNEL");
    if (choice != nullptr && *choice != '\0') {
        kernel = &kernelNamed(choice, std::string("DISTMATRIX_KERNEL=") + choice);
    } else {
        for (const Kernel* candidate : kernels) {
            if (candidate->available()) {
                kernel = candidate;
            }
        }
    }
    return {kernel, blockingFor(*kernel, productkernels::cacheSizes())};
}

// A failed choice throws, and the next product tries again (and throws again).
const ProductSetup& productSetup() {
    static const ProductSetup setup = chooseSetup();
    return setup;
}

// Packs inner indices [0, depth) x columns [0, colCount) of b as slivers of NR columns: for each k
// the NR values b(k, j) side by side. Columns past colCount are zeros; their results are discarded.
void packB(int depth, int colCount, const double* b, int bRowStep, int bColStep, int tileCols,
           double* packed) {
    for (int j0 = 0; j0 < colCount; j0 += tileCols) {
        const int width = std::min(tileCols, colCount - j0);
        for (int k = 0; k < depth; ++k) {
            const double* row = b + static_cast<std::ptrdiff_t>(k) * bRowStep;
            for (int j = 0; j < width; ++j) {
                packed[j] = row[static_cast<std::ptrdiff_t>(j0 + j) * bColStep];
            }
            for (int j = width; j < tileCols; ++j) {
                packed[j] = 0.0;
            }
            packed += tileCols;
        }
    }
}

int roundUp(int value, int multiple) { return (value + multiple - 1) / multiple * multiple; }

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

// c = a * b as Matrix::multiplyInto describes it, on the given kernel and blocking.
void multiplyBlocked(const Kernel& kernel, const Matrix::ProductBlocking& blocking, int m, int n,
                     int depth, const double* a, int lda, const double* b, int bRowStep,
                     int bColStep, double* c) {
    if (m == 0 || n == 0) {
        return;
    }
    if (depth == 0) {
        // Every sum runs over no terms.
        std::fill(c, c + static_cast<std::ptrdiff_t>(m) * n, 0.0);
        return;
    }
    const int tileRows = kernel.tileRows;
    const int tileCols = kernel.tileCols;
    const int aCopies = kernel.aCopies;
    const int blockRows = blocking.blockRows;
    const int blockDepth = blocking.blockDepth;
    const int blockCols = blocking.blockCols;

    // One buffer per thread holds both packed blocks. It is kept for the thread's next products:
    // allocating it and faulting its pages in afresh costs as much as a small product.
    const int panelCols = roundUp(std::min(n, blockCols), tileCols);
    const int panelRows = roundUp(std::min(m, blockRows), tileRows);
    const int panelDepth = std::min(depth, blockDepth);
    // 64-byte alignment: no vector load of a packed block straddles two cache lines.
    constexpr int alignDoubles = 8;
    thread_local std::vector<double> packed;
    const std::size_t packedSize = static_cast<std::size_t>(panelDepth) *
                                       (panelCols + static_cast<std::size_t>(panelRows) * aCopies) +
                                   alignDoubles;
    if (packed.size() < packedSize) {
        packed.resize(packedSize);
    }
    const std::size_t misalignment =
        reinterpret_cast<std::uintptr_t>(packed.data()) / sizeof(double) % alignDoubles;
    double* const packedB = packed.data() + (alignDoubles - misalignment) % alignDoubles;
    double* const packedA = packedB + static_cast<std::size_t>(panelDepth) * panelCols;
    double edgeTile[maxTileElements];

    // jc: column panels of b and c, NC (blockCols) wide.
    for (int j0 = 0; j0 < n; j0 += blockCols) {
        const int width = std::min(blockCols, n - j0);
        // pc: inner blocks of KC (blockDepth) in ascending order, each packing its KC x NC block
        // of b; each element's sum goes on where the last block left it.
        for (int k0 = 0; k0 < depth; k0 += blockDepth) {
            const int kc = std::min(blockDepth, depth - k0);
            const bool accumulate = k0 > 0;
            packB(kc, width,
                  b + static_cast<std::ptrdiff_t>(k0) * bRowStep +
                      static_cast<std::ptrdiff_t>(j0) * bColStep,
                  bRowStep, bColStep, tileCols, packedB);
            // ic: row blocks of a and c, MC (blockRows) tall, each packing its MC x KC block of a.
            for (int i0 = 0; i0 < m; i0 += blockRows) {
                const int height = std::min(blockRows, m - i0);
                kernel.pack(height, kc, a + static_cast<std::ptrdiff_t>(i0) * lda + k0, lda,
                            tileRows, packedA);
                // jr: the NR-wide slivers of the packed block of b. The register tiles over the
                // block run in place when full, through edgeTile at the right and bottom edges.
                for (int jr = 0; jr < width; jr += tileCols) {
                    const int edgeCols = std::min(tileCols, width - jr);
                    const double* bSliver = packedB + static_cast<std::ptrdiff_t>(jr) * kc;
                    // ir: the MR-tall slivers of the packed block of a, one micro-kernel call
                    // for each MR x NR tile of c.
                    for (int ir = 0; ir < height; ir += tileRows) {
                        const int edgeRows = std::min(tileRows, height - ir);
                        const double* aSliver =
                            packedA + static_cast<std::ptrdiff_t>(ir) * kc * aCopies;
                        double* cTile = c + static_cast<std::ptrdiff_t>(i0 + ir) * n + j0 + jr;
                        // The kernel starts from the tile of c: fetch the next tile's rows
                        // while this one is computed.
                        if (ir + tileRows < height) {
                            prefetchTile(cTile + static_cast<std::ptrdiff_t>(tileRows) * n, n,
                                         std::min(tileRows, height - ir - tileRows), edgeCols);
                        } else if (jr + tileCols < width) {
                            prefetchTile(
                                c + static_cast<std::ptrdiff_t>(i0) * n + j0 + jr + tileCols, n,
                                std::min(tileRows, height),
                                std::min(tileCols, width - jr - tileCols));
                        }
                        if (edgeRows == tileRows && edgeCols == tileCols) {
                            kernel.run(kc, aSliver, bSliver, cTile, n, accumulate);
                            continue;
                        }
                        for (int i = 0; i < tileRows; ++i) {
                            for (int j = 0; j < tileCols; ++j) {
                                edgeTile[i * tileCols + j] =
                                    accumulate && i < edgeRows && j < edgeCols ? cTile[i * n + j]
                                                                               : 0.0;
                            }
                        }
                        kernel.run(kc, aSliver, bSliver, edgeTile, tileCols, accumulate);
                        for (int i = 0; i < edgeRows; ++i) {
                            for (int j = 0; j < edgeCols; ++j) {
                                cTile[i * n + j] = edgeTile[i * tileCols + j];
                            }
                        }
                    }
                }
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

std::string productkernels::missingFeature(const std::string& kernel) {
    for (const Kernel* candidate : kernels) {
        if (kernel == candidate->name) {
            return candidate->available() ? std::string() : std::string(candidate->feature);
        }
    }
    kernelNamed(kernel, "productkernels");  // throws std::invalid_argument
    return {};
}

Matrix::ProductBlocking productkernels::blocking(const std::string& kernel) {
    return blockingFor(kernelNamed(kernel, "productkernels"), productkernels::cacheSizes());
}

void productkernels::multiply(const std::string& kernel, const Matrix::ProductBlocking& blocking,
                              int m, int n, int depth, const double* a, int lda, const double* b,
                              int bRowStep, int bColStep, double* c) {
    const Kernel& chosen = kernelNamed(kernel, "productkernels");
    if (blocking.tileRows != chosen.tileRows || blocking.tileCols != chosen.tileCols ||
        blocking.blockRows < 1 || blocking.blockRows % chosen.tileRows != 0 ||
        blocking.blockDepth < 1 || blocking.blockCols < 1 ||
        blocking.blockCols % chosen.tileCols != 0) {
        throw std::invalid_argument(
            "productkernels: the blocking does not fit the register tile of the " + kernel +
            " kernel");
    }
    multiplyBlocked(chosen, blocking, m, n, depth, a, lda, b, bRowStep, bColStep, c);
}

std::string Matrix::productKernel() { return productSetup().kernel->name; }

Matrix::ProductBlocking Matrix::productBlocking() { return productSetup().blocking; }

void Matrix::multiplyInto(int m, int n, int depth, const double* a, int lda, const double* b,
                          int bRowStep, int bColStep, double* c) {
    const ProductSetup& setup = productSetup();
    multiplyBlocked(*setup.kernel, setup.blocking, m, n, depth, a, lda, b, bRowStep, bColStep, c);
}

}  // namespace distmatrix
