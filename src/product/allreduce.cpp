// The partial products' sum through MPI_Allreduce. Relies on MPI's C interface, the agreement and
// the dense product.
#include "product/allreduce.h"

#include <mpi.h>

#include "agreement.h"
#include "dense/product.h"

namespace distmatrix {

namespace allreduce {

void multiply(const product::Operands& operands, double* c, MPI_Comm comm,
              agreement::Collective& collective) {
    // This process's share of every element of the result, in the result's storage, then the sum
    // of all processes' shares in place.
    const int n = operands.otherRows;
    const int k = operands.localCols;
    dense::multiply(operands.rows, n, k, operands.block, k, operands.otherBlock, 1, k, c, n,
                    dense::Start::Zero);
    collective.call(MPI_Allreduce(MPI_IN_PLACE, c, operands.rows * n, MPI_DOUBLE, MPI_SUM, comm),
                    "MPI_Allreduce");
}

}  // namespace allreduce

}  // namespace distmatrix
