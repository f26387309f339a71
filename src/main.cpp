// matrix_benchmark: brings MPI up, runs the benchmark once and reports a failure on any rank.
#include <csignal>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include <mpi.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "distributedtests.h"

int main(int argc, char** argv) {
#ifdef __GLIBC__
    // Keep freed memory in the heap instead of returning it to the system: otherwise every trial
    // faults in its fresh matrices page by page again (about 20 MiB per process and product at
    // 1024), a cost that does not shrink with the process count and would hide the product's.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
#endif
    // Past a file-size limit a write fails with EFBIG instead of ending the process, so that
    // results.csv can be cut back to its last complete row.
    std::signal(SIGXFSZ, SIG_IGN);
    int initialized = 0;
    MPI_Initialized(&initialized);
    if (!initialized) {
        MPI_Init(&argc, &argv);
    }
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    // Every process reads the same arguments, so every process refuses a bad one.
    distmatrix::SumOrder order = distmatrix::SumOrder::Partials;
    try {
        order = distmatrix::sumOrderFromArguments(argc, argv);
    } catch (const std::invalid_argument& e) {
        if (rank == 0) {
            std::cerr << std::string("matrix_benchmark: ") + e.what() + "\n" << std::flush;
        }
        MPI_Finalize();
        return 2;
    }
    if (rank == 0) {
        std::cout << "Starting DistributedMatrix tests..." << std::endl;
    }

    try {
        distmatrix::testMultiplyTransposed(order);
        if (rank == 0) {
            std::cout << "All tests passed successfully!" << std::endl;
        }
    } catch (const std::exception& e) {
        // One write for the whole line: the messages that mpiexec prints about the abort cannot
        // land inside it. Other ranks name themselves, so that a failure anywhere is named.
        const std::string line =
            (rank == 0 ? std::string("Test failed with exception: ")
                       : "Test failed with exception on rank " + std::to_string(rank) + ": ") +
            e.what() + "\n";
        std::cerr << line << std::flush;
        MPI_Abort(MPI_COMM_WORLD, 1);
    }

    MPI_Finalize();
    return 0;
}
