// The dense matrix's allocations, in a binary of its own: its global operator new
// (failing_allocation.cpp) counts calls, to show that a refused shape allocates nothing for its
// elements, and can make a chosen allocation fail, to show that sub_mul changes nothing when one
// does. (Under
// valgrind, whose allocator takes the place of these operators, neither would work.)
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "failing_allocation.h"
#include "matrix.h"
#include "test_support.h"

namespace {

constexpr const char* kShapeMessage = "Matrix dimensions out of range.";

TEST(Limits, RefusedShapesAllocateNothing) {
    // Throwing the guard's exception allocates its message; a refused construction may allocate
    // exactly that much and nothing for elements. The count is taken inside the handler, before
    // anything copies the message.
    std::size_t before = failingallocation::count;
    try {
        throw std::length_error(kShapeMessage);
    } catch (const std::length_error&) {
    }
    const std::size_t messageAllocations = failingallocation::count - before;

    // 65536 x 65536 and 46341 x 46341 would need 32 GiB and 16 GiB; two negative dimensions have a
    // positive product that must not be taken for a size.
    const struct {
        int rows, cols;
    } shapes[] = {{-1, 0},        {0, -1},           {-1, 3},
                  {3, -1},        {-2, -3},          {INT_MIN, INT_MIN},
                  {INT_MAX, 2},   {2, INT_MAX},      {65536, 65536},
                  {46341, 46341}, {INT_MAX, INT_MAX}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape.rows) + " x " + std::to_string(shape.cols));
        std::size_t during = 0;
        bool threw = false;
        before = failingallocation::count;
        try {
            const Matrix m(shape.rows, shape.cols);
        } catch (const std::length_error& e) {
            during = failingallocation::count - before;
            threw = true;
            EXPECT_STREQ(e.what(), kShapeMessage);
        }
        EXPECT_TRUE(threw);
        EXPECT_EQ(during, messageAllocations);
    }

    // Shapes without elements are valid however long their sides, and allocate no elements.
    const struct { int rows, cols; } empty[] = {{0, INT_MAX}, {INT_MAX, 0}, {0, 0}};
    for (const auto& shape : empty) {
        before = failingallocation::count;
        const Matrix m(shape.rows, shape.cols);
        EXPECT_EQ(failingallocation::count - before, 0u) << shape.rows << " x " << shape.cols;
        EXPECT_EQ(m.numRows(), shape.rows);
        EXPECT_EQ(m.numCols(), shape.cols);
        EXPECT_TRUE(m.getData().empty());
    }
}

// Arms the allocation countdown for its lifetime.
class FailingAllocation {
public:
    explicit FailingAllocation(int nth) { failingallocation::countdown = nth; }
    ~FailingAllocation() { failingallocation::countdown = 0; }
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;
    bool fired() const { return failingallocation::countdown == -1; }
};

TEST(MatrixArithmetic, SubMulLeavesItsMatrixUnchangedWhenAnAllocationFails) {
    const Matrix b = positional(3, 4);
    // The first allocation is the scaled copy of b, the second the difference.
    for (int nth : {1, 2}) {
        Matrix m = positional(3, 4) * 3.0;
        {
            const FailingAllocation failing(nth);
            EXPECT_THROW(m.sub_mul(2.0, b), std::bad_alloc) << "allocation " << nth;
        }
        expectBitIdentical(m, positional(3, 4) * 3.0);
    }

    // Those two are all it allocates: the result is copied into the existing storage, so nothing
    // can fail after the matrix starts to change.
    Matrix m = positional(3, 4) * 3.0;
    const double* storage = m.getData().data();
    {
        const FailingAllocation failing(3);
        m.sub_mul(2.0, b);
        EXPECT_FALSE(failing.fired());
    }
    EXPECT_EQ(m.getData().data(), storage);
    expectBitIdentical(m, positional(3, 4));
}

}  // namespace
