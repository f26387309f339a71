#include "distributedtests.h"

#include <mpi.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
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

#ifdef DISTMATRIX_FAULT_INJECTION
// Test builds only: DISTMATRIX_FAULT="rank=R,size=N" makes rank R throw std::runtime_error as size
// N begins, once the rows of the smaller sizes are written, while the other ranks wait in the
// first barrier of size N.
// Unset or empty, nothing is thrown; a malformed value throws std::invalid_argument on every rank.
struct FaultPoint {
    int rank = -1;
    int size = -1;
};

// A decimal number without sign, spaces or leading zeros, below 2^31; -1 when text is none.
int parseFaultNumber(const std::string& text) {
    if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0')) {
        return -1;
    }
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return -1;
        }
        value = 10 * value + (c - '0');
    }
    return value;
}

FaultPoint faultFromEnvironment() {
    const char* value = std::getenv("DISTMATRIX_FAULT");
    if (value == nullptr || *value == '\0') {
        return {};
    }
    const std::string text(value);
    const std::string rankKey = "rank=";
    const std::string sizeKey = ",size=";
    const std::size_t comma = text.find(sizeKey);
    FaultPoint point;
    if (text.compare(0, rankKey.size(), rankKey) == 0 && comma != std::string::npos) {
        point.rank = parseFaultNumber(text.substr(rankKey.size(), comma - rankKey.size()));
        point.size = parseFaultNumber(text.substr(comma + sizeKey.size()));
    }
    if (point.rank < 0 || point.size < 0) {
        throw std::invalid_argument("DISTMATRIX_FAULT must be \"rank=R,size=N\", not \"" + text +
                                    "\"");
    }
    return point;
}

void injectFault(const FaultPoint& point, int rank, int n) {
    if (point.rank == rank && point.size == n) {
        throw std::runtime_error("injected fault on rank " + std::to_string(rank) + " at size " +
                                 std::to_string(n));
    }
}
#endif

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
#ifdef DISTMATRIX_FAULT_INJECTION
    const FaultPoint fault = faultFromEnvironment();
#endif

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
#ifdef DISTMATRIX_FAULT_INJECTION
        injectFault(fault, rank, n);
#endif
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

        const double averageSequential = sequentialSum / trials;
        const double averageDistributed = distributedSum / trials;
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
        // No process starts the next size before the row is written, so that a failure there
        // cannot end the job before the row of a finished size is out.
        MPI_Barrier(MPI_COMM_WORLD);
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
            // One write for the whole line: the messages that mpiexec prints about the abort
            // cannot land inside it.
            const std::string line = std::string("Test failed with exception: ") + e.what() + "\n";
            std::cerr << line << std::flush;
        }
        MPI_Abort(MPI_COMM_WORLD, 1);
    }

    MPI_Finalize();
    return 0;
}
#endif
