#pragma once

// The transposed product on one process, which holds both operands whole. Internal: not
// installed.
#include "product/operands.h"

namespace distmatrix {

namespace alone {

/// c = a * b^T, rows x otherRows and contiguous, from the blocks of operands, which are the whole
/// operands: each element +0.0 plus its products in ascending column order, the same bits in
/// either sum order. A Gram product computes its lower triangle and mirrors it. Local; does not
/// throw once dense::prepare has been called for the shape.
void multiply(const product::Operands& operands, double* c);

}  // namespace alone

}  // namespace distmatrix
