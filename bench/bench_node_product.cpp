// The one-node product A·Bᵀ phase by phase: the time per call of
// DistributedMatrix::multiplyTransposed (a fresh result each call, or one result reused), the
// first call on a fresh communicator, and, where the packed product runs (path "rows" on one
// node), the time of each of its phases on the processes: packing, the barrier after it, the
// compute of the band, the waits for the other bands' flags and the copy-out. Reports figures
// only. Run it under mpiexec, bound to cores:
//
//   mpiexec -n 7 --bind-to core bench_node_product [--n 1024,2048] [--reps 9] [--reuse] [--gram]
//       [--set-up-first] [--trials T]
//
// Each size runs on a communicator of its own (MPI_Comm_dup of MPI_COMM_WORLD), so that its first
// call sets up the node's communicators and window afresh. Each call is timed from a barrier, and
// its time is the longest over the processes; the line gives the first call, then the median and
// the minimum of the next --reps calls. The phases are this process's seconds per call averaged
// over the processes (they overlap the waits of others, so they need not add up to the call);
// faults are the minor page faults per call and process. A second line gives the first call's
// phases, with the window's growth (reserve), and with --set-up-first the communicator's set-up
// (its context and the node's communicators), timed apart before the first call. With --trials,
// the products as matrix_benchmark meets them instead (runTrials).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <mpi.h>

#include "distributedmatrix.h"
#include "matrix.h"
#include "product/rowsplit.h"

namespace {

using distmatrix::DistributedMatrix;
using distmatrix::Matrix;

struct Options {
    std::vector<int> sizes = {256, 512, 1024, 2048};
    int reps = 9;
    bool reuse = false;
    bool gram = false;
    bool setUpFirst = false;
    int trials = 0;
};

std::vector<int> parseSizes(const char* text) {
    std::vector<int> sizes;
    for (const char* p = text; *p != '\0';) {
        char* end = nullptr;
        sizes.push_back(static_cast<int>(std::strtol(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p != '\0') {
            break;
        }
    }
    return sizes;
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--n" && i + 1 < argc) {
            options.sizes = parseSizes(argv[++i]);
        } else if (arg == "--reps" && i + 1 < argc) {
            options.reps = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--reuse") {
            options.reuse = true;
        } else if (arg == "--gram") {
            options.gram = true;
        } else if (arg == "--trials" && i + 1 < argc) {
            options.trials = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--set-up-first") {
            options.setUpFirst = true;
        }
    }
    return options;
}

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// An element in [-1, 1) from its position: the same operands at every process count.
double element(int i, int j, unsigned seed) {
    unsigned long long x = (static_cast<unsigned long long>(i) * 0x9E3779B97F4A7C15ULL) ^
                           (static_cast<unsigned long long>(j) * 0xC2B2AE3D27D4EB4FULL) ^
                           (seed * 0x165667B19E3779F9ULL);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<double>(x >> 11) / 4503599627370496.0 - 1.0;
}

DistributedMatrix operand(int n, unsigned seed, MPI_Comm comm) {
    return DistributedMatrix::generate(
        n, n, [seed](int i, int j) { return element(i, j, seed); }, comm);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double longest(double seconds, MPI_Comm comm) {
    double most = 0;
    MPI_Allreduce(&seconds, &most, 1, MPI_DOUBLE, MPI_MAX, comm);
    return most;
}

double average(double value, MPI_Comm comm) {
    double sum = 0;
    MPI_Allreduce(&value, &sum, 1, MPI_DOUBLE, MPI_SUM, comm);
    int size = 1;
    MPI_Comm_size(comm, &size);
    return sum / size;
}

void runSize(int n, const Options& options, int rank) {
    MPI_Comm comm = MPI_COMM_NULL;
    MPI_Comm_dup(MPI_COMM_WORLD, &comm);
    {
        const DistributedMatrix a = operand(n, 1, comm);
        const DistributedMatrix b = options.gram ? DistributedMatrix(a) : operand(n, 2, comm);
        const DistributedMatrix& other = options.gram ? a : b;
        Matrix kept(0, 0);
        std::vector<double> times;
        double first = 0;
        // With --set-up-first, the communicator's set-up (its context and the node's
        // communicators, which productPath makes) is timed on its own before the first call.
        double setUp = 0;
        if (options.setUpFirst) {
            MPI_Barrier(comm);
            const double start = MPI_Wtime();
            distmatrix::productPath(a, other);
            setUp = longest(MPI_Wtime() - start, comm);
        }
        distmatrix::rowsplit::PhaseTimes firstPhases;
        distmatrix::rowsplit::PhaseTimes phases;
        long faults = minorFaults();
        long firstFaults = 0;
        distmatrix::rowsplit::timePhases(&firstPhases);
        for (int rep = -1; rep < options.reps; ++rep) {
            if (rep == 0) {
                distmatrix::rowsplit::timePhases(&phases);
                firstFaults = minorFaults() - faults;
                faults = minorFaults();
            }
            MPI_Barrier(comm);
            const double start = MPI_Wtime();
            if (options.reuse) {
                a.multiplyTransposed(other, kept);
            } else {
                const Matrix result = a.multiplyTransposed(other);
            }
            const double call = longest(MPI_Wtime() - start, comm);
            if (rep < 0) {
                first = call;
            } else {
                times.push_back(call);
            }
        }
        distmatrix::rowsplit::timePhases(nullptr);
        // Asked after the first call, which is to set the communicator up itself.
        const char* path = distmatrix::productPath(a, other);
        // Milliseconds per call of each phase, averaged over the processes: of the later calls,
        // then of the first.
        using distmatrix::rowsplit::PhaseTimes;
        const double PhaseTimes::*const fields[] = {&PhaseTimes::reserve,  &PhaseTimes::pack,
                                                    &PhaseTimes::packWait, &PhaseTimes::compute,
                                                    &PhaseTimes::flagWait, &PhaseTimes::copyOut};
        double later[6] = {};
        double once[6] = {};
        for (int f = 0; f < 6; ++f) {
            later[f] = average(phases.*fields[f], comm) * 1e3 / options.reps;
            once[f] = average(firstPhases.*fields[f], comm) * 1e3;
        }
        const double faultsPerCall =
            average(static_cast<double>(minorFaults() - faults), comm) / options.reps;
        const double faultsFirst = average(static_cast<double>(firstFaults), comm);
        int size = 1;
        MPI_Comm_size(comm, &size);
        if (rank == 0) {
            std::printf(
                "n=%d P=%d%s path=%s result=%s first=%.3f median=%.3f min=%.3f ms | reserve=%.3f "
                "pack=%.3f wait=%.3f compute=%.3f flagwait=%.3f copyout=%.3f ms faults=%.0f\n",
                n, size, options.gram ? " gram" : "", path, options.reuse ? "reused" : "fresh",
                first * 1e3, median(times) * 1e3,
                *std::min_element(times.begin(), times.end()) * 1e3, later[0], later[1], later[2],
                later[3], later[4], later[5], faultsPerCall);
            std::printf(
                "  first call: set-up=%.3f reserve=%.3f pack=%.3f wait=%.3f compute=%.3f "
                "flagwait=%.3f copyout=%.3f ms faults=%.0f\n",
                setUp * 1e3, once[0], once[1], once[2], once[3], once[4], once[5], faultsFirst);
            std::fflush(stdout);
        }
    }
    MPI_Comm_free(&comm);
}

// The products as matrix_benchmark meets them: on one communicator for all sizes, in order,
// trials products per size, each on new operands distributed from a whole Matrix, with rank 0's
// sequential product between them. Each trial's time (the longest over the processes), its
// phases averaged over the processes and its minor page faults per process.
void runTrials(const Options& options, int rank) {
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Comm comm = MPI_COMM_NULL;
    MPI_Comm_dup(MPI_COMM_WORLD, &comm);
    using distmatrix::rowsplit::PhaseTimes;
    const double PhaseTimes::*const fields[] = {&PhaseTimes::reserve,  &PhaseTimes::pack,
                                                &PhaseTimes::packWait, &PhaseTimes::compute,
                                                &PhaseTimes::flagWait, &PhaseTimes::copyOut};
    for (const int n : options.sizes) {
        for (int trial = 0; trial < options.trials; ++trial) {
            Matrix a(n, n);
            Matrix b(n, n);
            for (int i = 0; i < n; ++i) {
                for (int j = 0; j < n; ++j) {
                    a.set(i, j, element(i, j, 1));
                    b.set(i, j, element(i, j, 2));
                }
            }
            const DistributedMatrix distA = DistributedMatrix::fromWhole(a, comm);
            const DistributedMatrix distB = DistributedMatrix::fromWhole(b, comm);
            PhaseTimes phases;
            distmatrix::rowsplit::timePhases(&phases);
            const long faults = minorFaults();
            MPI_Barrier(comm);
            const double start = MPI_Wtime();
            const Matrix c = distA.multiplyTransposed(options.gram ? distA : distB);
            const double call = longest(MPI_Wtime() - start, comm);
            distmatrix::rowsplit::timePhases(nullptr);
            const double faulted = average(static_cast<double>(minorFaults() - faults), comm);
            double ms[6] = {};
            for (int f = 0; f < 6; ++f) {
                ms[f] = average(phases.*fields[f], comm) * 1e3;
            }
            if (rank == 0) {
                const Matrix bt = b.transpose();
                const Matrix sequential = a * bt;
                std::printf(
                    "n=%d P=%d trial=%d %.3f ms | reserve=%.3f pack=%.3f wait=%.3f "
                    "compute=%.3f flagwait=%.3f copyout=%.3f ms faults=%.0f\n",
                    n, size, trial, call * 1e3, ms[0], ms[1], ms[2], ms[3], ms[4], ms[5], faulted);
                std::fflush(stdout);
            }
            MPI_Barrier(comm);
        }
    }
    MPI_Comm_free(&comm);
}

}  // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    const Options options = parse(argc, argv);
    if (options.trials > 0) {
        runTrials(options, rank);
    } else {
        for (const int n : options.sizes) {
            runSize(n, options, rank);
        }
    }
    MPI_Finalize();
    return 0;
}
