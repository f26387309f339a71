#pragma once

// The run of a Google Benchmark program under mpiexec: every rank runs every registered benchmark,
// so that their collectives stay in step, and only rank 0 reports.
#include <cstring>
#include <vector>

#include <mpi.h>

#include <benchmark/benchmark.h>

/// Reads the benchmark flags on every rank. Only rank 0 keeps the --benchmark_out* flags: the
/// other ranks drop them, which would make each of them truncate the output file. Every other flag
/// stays, so all ranks run the same benchmarks. An unknown flag aborts the job. Call it after
/// MPI_Init and before registering the benchmarks.
inline void initializeBenchmarksOnEveryRank(int argc, char** argv) {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        if (rank == 0 || i == 0 || std::strncmp(argv[i], "--benchmark_out", 15) != 0) {
            arguments.push_back(argv[i]);
        }
    }
    int argumentCount = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    benchmark::Initialize(&argumentCount, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(argumentCount, arguments.data())) {
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
}

/// Runs the registered benchmarks on every rank, with the display of rank 0 only, then shuts the
/// benchmark library down. Collective on MPI_COMM_WORLD.
inline void runBenchmarksOnEveryRank() {
    // Reports nothing: the display of every rank but 0.
    class NullReporter : public benchmark::BenchmarkReporter {
    public:
        bool ReportContext(const Context&) override { return true; }
        void ReportRuns(const std::vector<Run>&) override {}
    };
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (rank == 0) {
        benchmark::RunSpecifiedBenchmarks();
    } else {
        NullReporter nullReporter;
        benchmark::RunSpecifiedBenchmarks(&nullReporter);
    }
    benchmark::Shutdown();
}
