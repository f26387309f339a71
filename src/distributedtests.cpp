#include "distributedtests.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <mpi.h>

#include "benchmarkhooks.h"
#include "distributedmatrix.h"

namespace distmatrix {

namespace {

constexpr const char* resultsFile = "results.csv";
constexpr int sizes[] = {256, 512, 1024};
constexpr int trials = 3;

// The bits of x as an integer: equal exactly when the two doubles are the same bit pattern.
std::uint64_t bitsOf(double x) {
    std::uint64_t bits = 0;
    static_assert(sizeof bits == sizeof x, "a double has 64 bits");
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

[[noreturn]] void throwFileError(const char* action) {
    throw std::runtime_error(std::string("cannot ") + action + " " + resultsFile + ": " +
                             std::strerror(errno));
}

// results.csv on rank 0, written a whole line at a time. Each line goes out as soon as it is
// complete, so that a job ended by another process's failure still leaves the rows of the sizes
// finished before it. A line that does not go out whole is cut off again, so that the file never
// holds part of a row: a cut row would read as a row with a wrong value.
class ResultsFile {
public:
    ResultsFile() = default;
    ResultsFile(const ResultsFile&) = delete;
    ResultsFile& operator=(const ResultsFile&) = delete;
    ~ResultsFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    // Creates the file or empties an existing one.
    void open() {
        fd = ::open(resultsFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            throwFileError("open");
        }
    }

    void writeLine(const std::string& line) {
        std::size_t written = 0;
        while (written < line.size()) {
            const ssize_t count = ::write(fd, line.data() + written, line.size() - written);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                const int writeError = count < 0 ? errno : ENOSPC;
                // A device such as /dev/full cannot be cut; it keeps nothing anyway.
                if (::ftruncate(fd, complete) == 0) {
                    ::lseek(fd, complete, SEEK_SET);
                }
                errno = writeError;
                throwFileError("write");
            }
            written += static_cast<std::size_t>(count);
        }
        complete += static_cast<off_t>(line.size());
    }

    void close() {
        const int closing = fd;
        fd = -1;
        if (::close(closing) != 0) {
            throwFileError("close");
        }
    }

private:
    int fd = -1;
    off_t complete = 0;  // the end of the last line that went out whole
};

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
        if (bitsOf(got[f]) != bitsOf(expected[f])) {
            const int cols = sequential.numCols();
            message << "distributed product of size " << n
                    << " differs from the sequential one at (" << f / cols << ", " << f % cols
                    << "): " << got[f] << " instead of " << expected[f];
            throw std::runtime_error(message.str());
        }
    }
}

void testMultiplyTransposed() { testMultiplyTransposed(SumOrder::Partials); }

void testMultiplyTransposed(SumOrder order) {
    int rank = 0;
    int numProcs = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &numProcs);
    benchmarkStarting(rank);

    ResultsFile out;
    if (rank == 0) {
        out.open();
        out.writeLine("MatrixSize,AverageSequentialTime,AverageDistributedTime,AverageSpeedUp\n");
    }

    for (const int n : sizes) {
        double sequentialSum = 0.0;
        double distributedSum = 0.0;
        benchmarkSizeStarting(rank, n);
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
            const Matrix c = distA.multiplyTransposed(distB, order);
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
            std::ostringstream row;
            row << n << "," << averageSequential << "," << averageDistributed << "," << speedUp
                << "\n";
            out.writeLine(row.str());
        }
        // No process starts the next size before the row is written, so that a failure there
        // cannot end the job before the row of a finished size is out.
        MPI_Barrier(MPI_COMM_WORLD);
    }

    if (rank == 0) {
        out.close();
        std::cout << "Results written to results.csv\n";
    }
}

SumOrder sumOrderFromArguments(int argc, const char* const* argv) {
    SumOrder order = SumOrder::Partials;
    const std::string option = "--sum-order";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        std::string value;
        if (argument == option) {
            if (i + 1 >= argc) {
                throw std::invalid_argument("--sum-order needs a value: ascending or partials");
            }
            value = argv[++i];
        } else if (argument.compare(0, option.size() + 1, option + "=") == 0) {
            value = argument.substr(option.size() + 1);
        } else {
            continue;
        }
        if (value == "ascending") {
            order = SumOrder::Ascending;
        } else if (value == "partials") {
            order = SumOrder::Partials;
        } else {
            throw std::invalid_argument("--sum-order must be ascending or partials, not '" + value +
                                        "'");
        }
    }
    return order;
}

}  // namespace distmatrix
