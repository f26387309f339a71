// The transposed product on one process. Relies on the dense product and the Gram triangle.
#include "product/alone.h"

#include "dense/product.h"
#include "product/triangle.h"

namespace distmatrix {

namespace alone {

void multiply(const product::Operands& operands, double* c) {
    const int m = operands.rows;
    const int n = operands.otherRows;
    const int k = operands.localCols;
    if (!operands.gram) {
        dense::multiply(m, n, k, operands.block, k, operands.otherBlock, 1, k, c, n,
                        dense::Start::Zero);
        return;
    }
    product::lowerTriangle(0, m, k, operands.block, k, c, m);
    product::mirrorUpper(c, m, 0, m);
}

}  // namespace alone

}  // namespace distmatrix
