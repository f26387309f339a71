// The shared main of the MPI tests: every rank runs every test, only rank 0 prints progress, the
// failures of other ranks are printed tagged with their rank, and every rank exits with the same
// status.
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
    MPI_Init(&argc, &argv);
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
