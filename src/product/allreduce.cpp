// The partial products' sum through MPI_Allreduce. Relies on MPI's C interface, the agreement, the
// Gram triangle and the dense product.
#include "product/allreduce.h"

#include <mpi.h>

#include "agreement.h"
#include "dense/product.h"
#include "product/triangle.h"

namespace distmatrix {

namespace allreduce {

void multiply(const product::Operands& operands, double* c, MPI_Comm comm,
              agreement::Collective& collective) {
    // This process's share of every element of the result, in the result's storage, then the sum
    // of all processes' shares in place. Of a Gram product the lower triangle only, whose sum is
    // mirrored: MPI adds different parts of the buffer in different orders, so the sums of (i, j)
    // and (j, i) need not agree.
    const int n = operands.otherRows;
    const int k = operands.localCols;
    if (operands.gram) {
        product::lowerTriangle(0, n, k, operands.block, k, c, n);
    } else {
        dense::multiply(operands.rows, n, k, operands.block, k, operands.otherBlock, 1, k, c, n,
                        dense::Start::Zero);
    }
    collective.call(MPI_Allreduce(MPI_IN_PLACE, c, operands.rows * n, MPI_DOUBLE, MPI_SUM, comm),
                    "MPI_Allreduce");
    if (operands.gram) {
        product::mirrorUpper(c, n, 0, n);
    }
}

}  // namespace allreduce

}  // namespace distmatrix
