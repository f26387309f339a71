#pragma once

// The blocking of the dense product: the sizes of the packed blocks that a kernel gets from the
// caches. Internal: not installed.
#include "kernels/kernel.h"
#include "productkernels.h"

namespace distmatrix {

namespace dense {

/// The blocking of kernel for these cache sizes (0 for unknown ones): its register tile, and
/// blocks of whole tiles, each size within a fixed range whatever the sizes say.
dense::Blocking deriveBlocking(const productkernels::Kernel& kernel,
                               const productkernels::CacheSizes& caches);

}  // namespace dense

}  // namespace distmatrix
