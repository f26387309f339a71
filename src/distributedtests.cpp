#include "distributedtests.h"

#include <mpi.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "distributedmatrix.h"

namespace {

constexpr const char* resultsFile = "results.csv";
constexpr int sizes[] = {256, 512, 1024};
constexpr int trials = 3;

// The header and every row go out at once, so that a job ended by another process's failure
// still leaves the rows of the sizes finished before it.
void flushResults(std::ofstream& out) {
    out.flush();
    if (!out) {
        throw std::runtime_error(std::string("cannot write ") + resultsFile + ": " +
                                 std::strerror(errno));
    }
}

}  // namespace

void checkDistributedProduct(const Matrix& distributed, const Matrix& sequential, int n) {
    std::ostringstream message;
    message.precision(17);
    if (distributed.numRows() != sequential.numRows() ||
        distributed.numCols() != sequential.numCols()) {
        message << "distributed product of size " << n << " is " << distributed.numRows() << "x"
                << distributed.numCols() << ", sequential is " << sequential.numRows() << "x"
                << sequential.numCols();
        throw std::runtime_error(message.str());
    }
    const std::vector<double>& got = distributed.getData();
    const std::vector<double>& expected = sequential.getData();
    for (std::size_t f = 0; f < got.size(); ++f) {
        // Compare bits, so that a NaN or a -0.0 in the wrong place counts as a difference too.
        if (std::memcmp(&got[f], &expected[f], sizeof(double)) != 0) {
            const int cols = sequential.numCols();
            message << "distributed product of size " << n
                    << " differs from the sequential one at (" << f / cols << ", " << f % cols
                    << "): " << got[f] << " instead of " << expected[f];
            throw std::runtime_error(message.str());
        }
    }
}

void testMultiplyTransposed() {
    int rank = 0;
    int numProcs = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &numProcs);

    std::ofstream out;
    if (rank == 0) {
        out.open(resultsFile);
        if (!out) {
            throw std::runtime_error(std::string("cannot open ") + resultsFile + ": " +
                                     std::strerror(errno));
        }
        out << "MatrixSize,AverageSequentialTime,AverageDistributedTime,AverageSpeedUp\n";
        flushResults(out);
    }

    for (const int n : sizes) {
        double sequentialSum = 0.0;
        double distributedSum = 0.0;
        for (int trial = 0; trial < trials; ++trial) {
            Matrix a(n, n);
            Matrix b(n, n);
            for (int i = 0; i < n; ++i) {
                for (int j = 0; j < n; ++j) {
                    a.set(i, j, 5 * i + j + 1);
                    b.set(i, j, 5 * i + j + 2);
                }
            }
            const DistributedMatrix distA(a, numProcs);
            const DistributedMatrix distB(b, numProcs);

            // The first barrier lines the processes up; the second makes the time that of the
            // slowest process.
            MPI_Barrier(MPI_COMM_WORLD);
            const double t0 = MPI_Wtime();
            const Matrix c = distA.multiplyTransposed(distB);
            MPI_Barrier(MPI_COMM_WORLD);
            const double t1 = MPI_Wtime();

            double sequentialTime = 0.0;
            if (rank == 0) {
                const double s0 = MPI_Wtime();
                // The transposed copy is released inside the timed region, the product after it.
                const Matrix s = [&a, &b] {
                    const Matrix bt = b.transpose();
                    return a * bt;
                }();
                const double s1 = MPI_Wtime();
                sequentialTime = s1 - s0;
                // Whole numbers below 2^53: both products are exact and must agree bit for bit.
                checkDistributedProduct(c, s, n);
            }
            MPI_Bcast(&sequentialTime, 1, MPI_DOUBLE, 0, MPI_COMM_WORLD);

            sequentialSum += sequentialTime;
            distributedSum += t1 - t0;
        }

        const double averageSequential = sequentialSum / 3.0;
        const double averageDistributed = distributedSum / 3.0;
        const double speedUp = averageSequential / averageDistributed;
        if (rank == 0) {
            std::cout << "Matrix size: " << n << "x" << n << std::endl;
            std::cout << "Avg sequential time: " << averageSequential << " s" << std::endl;
            std::cout << "Avg distributed time: " << averageDistributed << " s" << std::endl;
            std::cout << "Avg speed up: " << speedUp << std::endl;
            std::cout << "-----------------------------------------" << std::endl;
            out << n << "," << averageSequential << "," << averageDistributed << "," << speedUp
                << "\n";
            flushResults(out);
        }
    }

    if (rank == 0) {
        out.close();
        if (!out) {
            throw std::runtime_error(std::string("cannot close ") + resultsFile + ": " +
                                     std::strerror(errno));
        }
        std::cout << "Results written to results.csv\n";
    }
}

bool approxEqual(double a, double b, double tolerance) {
    const double d = a - b;
    return tolerance > std::abs(d);
}

bool matricesEqual(const Matrix& first, const Matrix& second, double tolerance) {
    const AbstractMatrix& x = first;
    const AbstractMatrix& y = second;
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

#ifndef DISTMATRIX_NO_MAIN
int main(int argc, char** argv) {
#ifdef __GLIBC__
    // Keep freed memory in the heap instead of returning it to the system: otherwise every trial
    // faults in its fresh matrices page by page again (about 20 MiB per process and product at
    // 1024), a cost that does not shrink with the process count and would hide the product's.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
#endif
    int initialized = 0;
    MPI_Initialized(&initialized);
    if (!initialized) {
        MPI_Init(&argc, &argv);
    }
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank == 0) {
        std::cout << "Starting DistributedMatrix tests..." << std::endl;
    }

    try {
        testMultiplyTransposed();
        if (rank == 0) {
            std::cout << "All tests passed successfully!" << std::endl;
        }
    } catch (const std::exception& e) {
        if (rank == 0) {
            std::cerr << "Test failed with exception: " << e.what() << std::endl;
        }
        MPI_Abort(MPI_COMM_WORLD, 1);
    }

    MPI_Finalize();
    return 0;
}
#endif
