// The shared main of the MPI tests: every rank runs every test, only rank 0 prints progress, the
// failures of other ranks are printed tagged with their rank, and every rank exits with the same
// status. Built with DISTMATRIX_TEST_THREAD_MULTIPLE it initialises MPI for threads that call it
// at once (MPI_Init_thread with MPI_THREAD_MULTIPLE), for the tests of threads.
#include <iostream>

#include <mpi.h>

#include <gtest/gtest.h>

namespace {

class RankFailurePrinter : public ::testing::EmptyTestEventListener {
public:
    explicit RankFailurePrinter(int rank) : rank(rank) {}

    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (result.failed()) {
            std::cerr << "[rank " << rank << "] " << (result.file_name() ? result.file_name() : "")
                      << ":" << result.line_number() << ": " << result.summary() << std::endl;
        }
    }

private:
    int rank;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef DISTMATRIX_TEST_THREAD_MULTIPLE
    int provided = MPI_THREAD_SINGLE;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
#else
    MPI_Init(&argc, &argv);
#endif
    ::testing::InitGoogleTest(&argc, argv);

    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank != 0) {
        ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
        delete listeners.Release(listeners.default_result_printer());
        listeners.Append(new RankFailurePrinter(rank));
    }

    const int localFailed = RUN_ALL_TESTS() != 0 ? 1 : 0;
    int anyFailed = 0;
    MPI_Allreduce(&localFailed, &anyFailed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    if (rank == 0 && anyFailed && !localFailed) {
        std::cerr << "A test failed on another rank (see the [rank n] lines above)." << std::endl;
    }
    MPI_Finalize();
    return anyFailed;
}
