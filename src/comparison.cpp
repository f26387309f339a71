/*
 * Decides matrix equality by shape first, then by one scalar tolerance test per element pair.
 */
#include "comparison.h"

#include <cmath>

#include "abstractmatrix.h"

namespace distmatrix {

bool approxEqual(double a, double b, double tolerance) {
    const double d = a - b;
    // For 1.0 and 1.5 with tolerance 0.5, d is -0.5 and 0.5 > 0.5 fails: unequal.
    return tolerance > std::abs(d);
}

bool matricesEqual(const Matrix& first, const Matrix& second, double tolerance) {
    const AbstractMatrix& x = first;
    const AbstractMatrix& y = second;
    // The loops take their bounds from x alone, so a differing shape must return before y is
    // indexed.
    if (x.numRows() != y.numRows()) {
        return false;
    }
    if (x.numCols() != y.numCols()) {
        return false;
    }
    for (int i = 0; i < x.numRows(); ++i) {
        for (int j = 0; j < x.numCols(); ++j) {
            if (!approxEqual(x.get(i, j), y.get(i, j), tolerance)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace distmatrix
