// The blocking of the dense product: the caches as Linux reports them (or the C library), and the
// sizes of the packed blocks that each kernel derives from them, the way BLIS derives its own.
#include "dense/blocking.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "dense/kerneltable.h"
#include "kernels/kernel.h"
#include "productkernels.h"

namespace distmatrix {

using productkernels::Kernel;
using productkernels::LoopOrder;

namespace {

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

}  // namespace

// The blocking of a kernel for these caches, the way BLIS derives it: in the panel orders the
// KC x NR sliver of b in its share of L1, the MC x KC block of a (with its copies) in half of L2,
// the KC x NC panel of b in half of this processor's share of L3, or in all of it for a kernel
// that walks each strip of a along the whole panel (the panel streams past the strip). Every
// processor that shares L3 may run a process of the same job, so each gets an equal share.
// Unknown sizes fall back to small common ones.
dense::Blocking dense::deriveBlocking(const Kernel& kernel,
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
    dense::Blocking blocking{};
    blocking.tileRows = kernel.tileRows;
    blocking.tileCols = kernel.tileCols;
    // Each size clamped to a range that works whatever the caches report (a virtual machine may
    // report an L3 of one processor's own, or sizes of no real cache), and to whole tiles. KC
    // between 64 and 512: shorter runs spend more on loading and storing the tile of c.
    if (kernel.loops == LoopOrder::InnerBlocksFirst) {
        // The MR x KC strip of a in half of L1 and the KC x NC panel of b in three quarters of
        // L2, the panel's slivers passing the strip; a packed for at most 512 rows at once.
        blocking.blockDepth =
            clampToMultiple(level1 / 2 / (kernel.tileRows * kernel.aCopies * bytes), 8, 64, 512);
        blocking.blockRows = 512 / kernel.tileRows * kernel.tileRows;
        blocking.blockCols =
            clampToMultiple(level2 * 3 / 4 / (blocking.blockDepth * bytes), kernel.tileCols,
                            4 * kernel.tileCols, 8192 / kernel.tileCols * kernel.tileCols);
        return blocking;
    }
    const long sliverShare = kernel.bSliverFillsL1 ? level1 : level1 / 2;
    const long panelShare =
        kernel.loops == LoopOrder::PanelsThenStrips ? level3Share : level3Share / 2;
    blocking.blockDepth = clampToMultiple(sliverShare / (kernel.tileCols * bytes), 8, 64, 512);
    blocking.blockRows =
        clampToMultiple(level2 / 2 / (blocking.blockDepth * kernel.aCopies * bytes),
                        kernel.tileRows, kernel.tileRows, 4096 / kernel.tileRows * kernel.tileRows);
    blocking.blockCols =
        clampToMultiple(panelShare / (blocking.blockDepth * bytes), kernel.tileCols,
                        4 * kernel.tileCols, 8192 / kernel.tileCols * kernel.tileCols);
    return blocking;
}

dense::Blocking productkernels::blocking(const std::string& kernel) {
    return dense::deriveBlocking(dense::kernelNamed(kernel, "productkernels"),
                                 productkernels::cacheSizes());
}

dense::Blocking productkernels::blockingFor(const std::string& kernel, const CacheSizes& caches) {
    return dense::deriveBlocking(dense::kernelNamed(kernel, "productkernels", false), caches);
}

}  // namespace distmatrix
