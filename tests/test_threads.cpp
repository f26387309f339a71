// Products from several threads at once, each on a communicator of its own, under
// MPI_THREAD_MULTIPLE: the same bits as the same products run one after another on one thread.
// The shared MPI test main, built to ask for that level; skipped where the MPI library does not
// provide it.
#include <exception>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <mpi.h>

#include <gtest/gtest.h>

#include "distributedmatrix.h"
#include "matrix.h"
#include "mpi_support.h"
#include "test_support.h"

namespace {

// What one thread computes on its communicator: the transposed product in both orders, the Gram
// product in both orders, and the gathered operand.
struct Products {
    Matrix partials{0, 0};
    Matrix ascending{0, 0};
    Matrix gram{0, 0};
    Matrix gramAscending{0, 0};
    Matrix gathered{0, 0};
};

Products productsOf(const Matrix& x, const Matrix& y, MPI_Comm comm) {
    const DistributedMatrix a = DistributedMatrix::fromWhole(x, comm);
    const DistributedMatrix b = DistributedMatrix::fromWhole(y, comm);
    Products p;
    p.partials = a.multiplyTransposed(b);
    p.ascending = a.multiplyTransposed(b, SumOrder::Ascending);
    p.gram = a.multiplyTransposed(a);
    p.gramAscending = a.multiplyTransposed(a, SumOrder::Ascending);
    p.gathered = a.gather();
    return p;
}

void expectSameProducts(const Products& got, const Products& expected) {
    expectBitIdentical(got.partials, expected.partials);
    expectBitIdentical(got.ascending, expected.ascending);
    expectBitIdentical(got.gram, expected.gram);
    expectBitIdentical(got.gramAscending, expected.gramAscending);
    expectBitIdentical(got.gathered, expected.gathered);
}

TEST(Threads, ProductsOnSeparateCommunicatorsAtOnceGiveTheBitsOfOneThread) {
    int provided = MPI_THREAD_SINGLE;
    MPI_Query_thread(&provided);
    if (provided < MPI_THREAD_MULTIPLE) {
        GTEST_SKIP() << "the MPI library provides thread level " << provided
                     << ", below MPI_THREAD_MULTIPLE";
    }
    // Two threads, each with its own operands (a square product, a wide one) and its own
    // duplicate of MPI_COMM_WORLD, made here, in the same order on every rank.
    constexpr int threads = 2;
    constexpr int rounds = 4;
    const int shapes[threads][3] = {{30, 20, 40}, {12, 16, 300}};
    std::mt19937 gen(31);
    std::vector<Matrix> xs;
    std::vector<Matrix> ys;
    std::vector<MPI_Comm> comms(threads, MPI_COMM_NULL);
    for (int t = 0; t < threads; ++t) {
        xs.push_back(randomMatrix(shapes[t][0], shapes[t][2], gen));
        ys.push_back(randomMatrix(shapes[t][1], shapes[t][2], gen));
        MPI_Comm_dup(MPI_COMM_WORLD, &comms[t]);
    }

    // Each thread's first round also sets up its communicator's context, at the same time as the
    // other thread's.
    std::vector<std::vector<Products>> got(threads);
    std::vector<std::string> failures(threads);
    std::vector<std::thread> running;
    running.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            try {
                for (int r = 0; r < rounds; ++r) {
                    got[t].push_back(productsOf(xs[t], ys[t], comms[t]));
                }
            } catch (const std::exception& e) {
                failures[t] = e.what();
            }
        });
    }
    for (std::thread& thread : running) {
        thread.join();
    }

    for (int t = 0; t < threads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(failures[t], "");
        EXPECT_EQ(got[t].size(), static_cast<std::size_t>(rounds));
        // The same products on this thread alone, and the sequential product's bits.
        const Products expected = productsOf(xs[t], ys[t], comms[t]);
        expectBitIdentical(expected.ascending, xs[t] * ys[t].transpose());
        expectBitIdentical(expected.gramAscending, xs[t] * xs[t].transpose());
        expectBitIdentical(expected.gathered, xs[t]);
        for (const Products& products : got[t]) {
            expectSameProducts(products, expected);
        }
    }
    for (MPI_Comm& comm : comms) {
        MPI_Comm_free(&comm);
    }
}

}  // namespace
