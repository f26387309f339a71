// The comparison helpers of the benchmark driver, in a serial binary: they never call MPI, so the
// driver's objects are linked without its main and the tests run without mpiexec.
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "distributedtests.h"
#include "matrix.h"
#include "test_support.h"

namespace {

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// A matrix that logs every size query and element read made through its interface, so a test sees
// what a comparison reads and in which order.
class CountingMatrix : public Matrix {
public:
    CountingMatrix(const Matrix& source, std::vector<std::string>& events)
        : Matrix(source), log(events) {}
    int numRows() const override {
        log.push_back("rows");
        return Matrix::numRows();
    }
    int numCols() const override {
        log.push_back("cols");
        return Matrix::numCols();
    }
    double get(int i, int j) const override {
        log.push_back("get(" + std::to_string(i) + "," + std::to_string(j) + ")");
        return Matrix::get(i, j);
    }

private:
    std::vector<std::string>& log;
};

int count(const std::vector<std::string>& log, const std::string& event) {
    int n = 0;
    for (const std::string& e : log) {
        n += e.rfind(event, 0) == 0 ? 1 : 0;
    }
    return n;
}

TEST(ApproxEqual, StrictAbsoluteToleranceAndNotANumber) {
    const struct {
        double a, b, tolerance;
        bool expected;
    } cases[] = {
        {1.0, 1.4, 0.5, true},
        {1.0, 1.5, 0.5, false},  // a difference equal to the tolerance is not within it
        {1.5, 1.0, 0.5, false},  // symmetric
        {0.0, -0.0, 1e-300, true},
        {1e-20, -1e-20, 1e-19, true},  // absolute: as wide near zero as anywhere
        {2.0, 2.0, 0.0, false},        // a tolerance of 0 makes even equal values unequal
        {2.0, 2.0, -1.0, false},
        {nan, 0.0, 1.0, false},
        {0.0, nan, 1.0, false},
        {nan, nan, inf, false},
        {1.0, 1.0, nan, false},
        {inf, inf, 1.0, false},  // inf - inf is not a number
        {-inf, -inf, inf, false},
        {1.0, 1e300, inf, true},
        {1e308, -1e308, inf, false},  // the difference overflows to inf, which is not below inf
    };
    for (const auto& c : cases) {
        EXPECT_EQ(approxEqual(c.a, c.b, c.tolerance), c.expected)
            << c.a << " vs " << c.b << " within " << c.tolerance;
    }
}

TEST(MatricesEqual, ShapesFirstRowsBeforeColumns) {
    // Rows differ: the columns are never asked for and no element is read.
    std::vector<std::string> firstLog;
    std::vector<std::string> secondLog;
    const CountingMatrix twoByThree(positional(2, 3), firstLog);
    const CountingMatrix threeByTwo(positional(3, 2), secondLog);
    EXPECT_FALSE(matricesEqual(twoByThree, threeByTwo, inf));
    EXPECT_EQ(count(firstLog, "cols") + count(secondLog, "cols"), 0);
    EXPECT_EQ(count(firstLog, "get") + count(secondLog, "get"), 0);

    // Same rows, different columns: no element is read.
    firstLog.clear();
    std::vector<std::string> wideLog;
    const CountingMatrix twoByFour(positional(2, 4), wideLog);
    EXPECT_FALSE(matricesEqual(twoByThree, twoByFour, inf));
    EXPECT_EQ(count(firstLog, "get") + count(wideLog, "get"), 0);

    // Empty matrices of one shape are equal for any tolerance, even 0 or a negative one.
    const struct { int rows, cols; } empties[] = {{0, 0}, {0, 3}, {3, 0}};
    for (const auto& shape : empties) {
        for (double tolerance : {1.0, 0.0, -1.0}) {
            EXPECT_TRUE(matricesEqual(Matrix(shape.rows, shape.cols),
                                      Matrix(shape.rows, shape.cols), tolerance))
                << shape.rows << " x " << shape.cols << " within " << tolerance;
        }
    }
    EXPECT_FALSE(matricesEqual(Matrix(0, 3), Matrix(0, 2), 1.0));
}

TEST(MatricesEqual, ElementsInRowMajorOrderStoppingAtTheFirstMismatch) {
    const Matrix base = positional(2, 3);
    const struct {
        int i, j;   // the one differing element
        int reads;  // pairs read up to and including it
    } cases[] = {{0, 0, 1}, {0, 2, 3}, {1, 0, 4}, {1, 2, 6}};
    for (const auto& c : cases) {
        Matrix changed = base;
        changed.set(c.i, c.j, base.get(c.i, c.j) + 1.0);
        std::vector<std::string> firstLog;
        std::vector<std::string> secondLog;
        const CountingMatrix first(base, firstLog);
        const CountingMatrix second(changed, secondLog);
        EXPECT_FALSE(matricesEqual(first, second, 0.5));
        // Reads go through the interface, pair by pair in row-major order, and stop at the
        // mismatch.
        std::vector<std::string> expectedReads;
        expectedReads.reserve(c.reads);
        for (int f = 0; f < c.reads; ++f) {
            expectedReads.push_back("get(" + std::to_string(f / 3) + "," + std::to_string(f % 3) +
                                    ")");
        }
        std::vector<std::string> firstReads;
        for (const std::string& e : firstLog) {
            if (e.rfind("get", 0) == 0) {
                firstReads.push_back(e);
            }
        }
        EXPECT_EQ(firstReads, expectedReads) << "mismatch at (" << c.i << ", " << c.j << ")";
        EXPECT_EQ(count(secondLog, "get"), c.reads);
    }

    // Equal within the tolerance: every pair is read once.
    std::vector<std::string> log;
    const CountingMatrix same(base, log);
    EXPECT_TRUE(matricesEqual(same, base, 0.5));
    EXPECT_EQ(count(log, "get"), 6);
}

TEST(MatricesEqual, ToleranceAndSpecialValues) {
    const Matrix base = positional(2, 2);
    Matrix near = base;
    near.set(1, 1, base.get(1, 1) + 0.25);
    EXPECT_TRUE(matricesEqual(base, near, 0.5));
    EXPECT_FALSE(matricesEqual(base, near, 0.25));  // a difference equal to the tolerance
    EXPECT_FALSE(matricesEqual(base, base, 0.0));   // identical, yet unequal within 0

    // NaN is unequal to everything, itself included; equal infinities differ by NaN.
    for (double special : {nan, inf, -inf}) {
        Matrix a = base;
        a.set(0, 1, special);
        EXPECT_FALSE(matricesEqual(a, a, inf)) << special;
    }
}

TEST(CheckDistributedProduct, AcceptsOnlyBitIdenticalProducts) {
    const Matrix expected = positional(3, 4);
    EXPECT_NO_THROW(checkDistributedProduct(expected, expected, 4));

    // A wrong value, a -0.0 for +0.0 and a NaN at the right place all count as differences; the
    // message names the size and the first differing element.
    const struct {
        int i, j;
        double value;
        const char* message;
    } cases[] = {
        {2, 3, 2004.0,
         "distributed product of size 4 differs from the sequential one at (2, 3): 2004 instead of "
         "2003"},
        {0, 0, -0.0,
         "distributed product of size 4 differs from the sequential one at (0, 0): -0 instead of "
         "0"},
        {1, 0, nan,
         "distributed product of size 4 differs from the sequential one at (1, 0): nan instead of "
         "1000"},
    };
    for (const auto& c : cases) {
        Matrix corrupted = expected;
        corrupted.set(c.i, c.j, c.value);
        EXPECT_EQ(
            messageOf<std::runtime_error>([&] { checkDistributedProduct(corrupted, expected, 4); }),
            c.message)
            << "(" << c.i << ", " << c.j << ")";
    }

    EXPECT_EQ(
        messageOf<std::runtime_error>([&] { checkDistributedProduct(Matrix(3, 3), expected, 4); }),
        "distributed product of size 4 is 3x3, sequential is 3x4");
}

TEST(SumOrderArgument, TheLastOptionCountsAndBadValuesAreRefused) {
    const struct {
        std::vector<const char*> arguments;
        SumOrder expected;
    } accepted[] = {
        {{"matrix_benchmark"}, SumOrder::Partials},
        {{"matrix_benchmark", "--sum-order", "ascending"}, SumOrder::Ascending},
        {{"matrix_benchmark", "--sum-order=ascending"}, SumOrder::Ascending},
        {{"matrix_benchmark", "--sum-order", "ascending", "--sum-order=partials"},
         SumOrder::Partials},
        // Other arguments are left alone, as without the option.
        {{"matrix_benchmark", "--other", "ascending"}, SumOrder::Partials},
    };
    for (const auto& c : accepted) {
        EXPECT_EQ(sumOrderFromArguments(static_cast<int>(c.arguments.size()), c.arguments.data()),
                  c.expected);
    }
    const struct {
        std::vector<const char*> arguments;
        const char* message;
    } refused[] = {
        {{"matrix_benchmark", "--sum-order"}, "--sum-order needs a value: ascending or partials"},
        {{"matrix_benchmark", "--sum-order", "Ascending"},
         "--sum-order must be ascending or partials, not 'Ascending'"},
        {{"matrix_benchmark", "--sum-order="}, "--sum-order must be ascending or partials, not ''"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                      sumOrderFromArguments(static_cast<int>(c.arguments.size()),
                                            c.arguments.data());
                  }),
                  c.message);
    }
}

}  // namespace
