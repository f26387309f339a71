// matrix_benchmark: brings MPI up, runs the benchmark once and reports a failure on any rank.
#include <csignal>
#include <cstdlib>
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
    // Several processes started by a launcher whose MPI is not the program's: each one sees itself
    // alone, so every process would run the whole benchmark by itself and all of them would write
    // results.csv at once. Open MPI's launcher names its process count in OMPI_COMM_WORLD_SIZE,
    // also inside a Slurm step; otherwise srun may have started the step's tasks with a process
    // management plugin that this MPI does not speak.
    const char* launched = std::getenv("OMPI_COMM_WORLD_SIZE");
    const char* stepTasks = std::getenv("SLURM_STEP_NUM_TASKS");
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    std::string lone;
    if (size == 1 && launched != nullptr && std::atoi(launched) > 1) {
        lone = std::string("matrix_benchmark: Open MPI's launcher started ") + launched +
               " processes, but MPI sees 1 process: this program is built against another MPI; "
               "start it with that MPI's own mpiexec\n";
    } else if (size == 1 && launched == nullptr && stepTasks != nullptr &&
               std::atoi(stepTasks) > 1) {
        lone = std::string("matrix_benchmark: Slurm started this step with ") + stepTasks +
               " tasks, but MPI sees 1 process: srun's --mpi plugin does not match "
               "this MPI (pmix for Open MPI, pmi2 for MPICH; see srun --mpi=list)\n";
    }
    if (!lone.empty()) {
        std::cerr << lone << std::flush;
        MPI_Finalize();
        return 3;
    }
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
