// The cost of the argument check that every collective makes before its main communication: one
// MPI_Allreduce of a few integers. Reports figures only. Run it under mpiexec:
//
//   mpiexec -n 4 bench_argument_check [--benchmark_repetitions=5 ...]
//
// A collective on a matrix without elements is the check and nothing much else, so the time of
// sum() on a 0 x 0 matrix less that of the bare MPI_Allreduce of one double that sum() makes is
// the check's cost. Each iteration times a batch of calls between two barriers and reports the
// time per call, the longest over the ranks; only rank 0 reports.

#include <vector>

#include <mpi.h>

#include <benchmark/benchmark.h>

#include "distributedmatrix.h"
#include "matrix.h"
#include "mpi_benchmark_run.h"

namespace {

// Calls per timed batch: enough that the barriers around a batch do not show in the time per call.
constexpr int batch = 2000;

template <typename F>
void timeBatches(benchmark::State& state, F&& call) {
    for (auto _ : state) {
        MPI_Barrier(MPI_COMM_WORLD);
        const double start = MPI_Wtime();
        for (int c = 0; c < batch; ++c) {
            call();
        }
        const double seconds = MPI_Wtime() - start;
        double longest = 0.0;
        MPI_Allreduce(&seconds, &longest, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
        state.SetIterationTime(longest / batch);
    }
}

// The reduction that sum() makes after its check.
void BM_AllreduceOneDouble(benchmark::State& state) {
    double partial = 1.0;
    double total = 0.0;
    timeBatches(state, [&] {
        MPI_Allreduce(&partial, &total, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
        benchmark::DoNotOptimize(total);
    });
}

// The check and that reduction.
void BM_SumOfEmptyMatrix(benchmark::State& state) {
    const DistributedMatrix empty = DistributedMatrix::fromWhole(Matrix(0, 0));
    timeBatches(state, [&] { benchmark::DoNotOptimize(empty.sum()); });
}

}  // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    initializeBenchmarksOnEveryRank(argc, argv);
    // Fixed iteration counts keep the ranks in step.
    using Function = void (*)(benchmark::State&);
    const std::pair<const char*, Function> benchmarks[] = {
        {"BM_AllreduceOneDouble", BM_AllreduceOneDouble},
        {"BM_SumOfEmptyMatrix", BM_SumOfEmptyMatrix}};
    for (const auto& [name, function] : benchmarks) {
        benchmark::RegisterBenchmark(name, function)
            ->Iterations(20)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    runBenchmarksOnEveryRank();
    MPI_Finalize();
    return 0;
}
