#pragma once

// The kernels of the dense product one by one, for the tests and benchmarks that compare them.
// Internal: not installed, and no part of the library's interface.
#include <string>
#include <vector>

#include "dense/product.h"

namespace distmatrix {

/// The dense product's kernels and blocking, each reachable by name whatever the process chose.
namespace productkernels {

/// The blocking of a product, as the dense product takes it.
using Blocking = dense::Blocking;

/// Sizes of the caches of the first processor in bytes, 0 where unknown.
struct CacheSizes {
    long level1;        ///< L1 data cache.
    long level2;        ///< L2 cache.
    long level3;        ///< L3 cache.
    int level3Sharers;  ///< Processors that share the L3 cache, 0 where unknown.
};

/// What /sys/devices/system/cpu/cpu0/cache reports, completed by sysconf where it is silent.
CacheSizes cacheSizes();

/// Every kernel of this build, by name, whether or not this processor runs it.
std::vector<std::string> names();

/// The kernels and the forms that some processors run in their place, each by a name that the
/// functions below take: names(), "avx2-half-width", the AVX2 kernel as Zen 1 and Zen+ run it
/// (each value of a packed as four copies), and "avx512-copies", the AVX-512 kernel as Zen 4 runs
/// it (eight copies, in the panel order). Every form gives the same bits.
std::vector<std::string> forms();

/// Empty when this processor runs the named kernel, else the feature it lacks ("avx512f").
/// Throws std::invalid_argument for a name that is no kernel.
std::string missingFeature(const std::string& kernel);

/// The blocking that the named kernel gets on this machine. Throws as multiply does for the name.
Blocking blocking(const std::string& kernel);

/// The blocking that the named kernel gets from the given cache sizes (0 for unknown ones),
/// whether or not this processor runs it: whole register tiles in every block, each size within
/// a fixed range whatever the sizes say. Throws std::invalid_argument for a name that is no kernel.
Blocking blockingFor(const std::string& kernel, const CacheSizes& caches);

/// c = a * b like the dense product (see Matrix::operator*), on the named kernel with the given
/// blocking: a is m x depth, row-major with row length lda; b(k, j) lies at
/// b[k * bRowStep + j * bColStep]; c is m x n, row-major and contiguous, and overlaps neither.
/// Throws std::invalid_argument for a name that is no kernel or a blocking whose tile is not the
/// kernel's or whose blocks are not whole tiles, and std::runtime_error for a kernel that this
/// processor lacks.
void multiply(const std::string& kernel, const Blocking& blocking, int m, int n, int depth,
              const double* a, int lda, const double* b, int bRowStep, int bColStep, double* c);

/// c += a * b as multiply computes it, on the named kernel and blocking: each element of the
/// m x n matrix c (row length ldc) goes on from its present value, adding a(i, k) * b(k, j) in
/// ascending k. Throws as multiply does.
void multiplyAdd(const std::string& kernel, const Blocking& blocking, int m, int n, int depth,
                 const double* a, int lda, const double* b, int bRowStep, int bColStep, double* c,
                 int ldc);

}  // namespace productkernels

}  // namespace distmatrix

#ifndef DISTMATRIX_NO_GLOBAL_NAMES
namespace productkernels = distmatrix::productkernels;
#endif
