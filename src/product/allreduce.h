#pragma once

// The transposed product's partial products added by one MPI_Allreduce, in the MPI library's
// order. Internal: not installed. Relies on MPI's C interface.
#include <mpi.h>

#include "product/operands.h"

namespace distmatrix {

namespace agreement {
class Collective;
}

namespace allreduce {

/// c, rows x otherRows and contiguous, becomes the sum over the processes of comm of each one's
/// partial product (its block of a times the transpose of its block of b), reduced in place by
/// one MPI_Allreduce. A Gram product computes and reduces the lower triangle and mirrors it, so it
/// is exactly symmetric. Collective on comm; a failure goes into collective.
void multiply(const product::Operands& operands, double* c, MPI_Comm comm,
              agreement::Collective& collective);

}  // namespace allreduce

}  // namespace distmatrix
