// The one-node product A·Bᵀ phase by phase: the time per call of
// DistributedMatrix::multiplyTransposed (a fresh result each call, or one result reused), the
// first call on a fresh communicator, and, where the packed product runs (path "rows" on one
// node), the time of each of its phases on the processes: packing, the barrier after it, the
// compute of the band, the waits for the other bands' flags and the copy-out. Reports figures
// only. Run it under mpiexec, bound to cores:
//
//   mpiexec -n 7 --bind-to core bench_node_product [--n 1024,2048] [--reps 9] [--reuse] [--gram]
//
// Each size runs on a communicator of its own (MPI_Comm_dup of MPI_COMM_WORLD), so that its first
// call sets up the node's communicators and window afresh. Each call is timed from a barrier, and
// its time is the longest over the processes; the line gives the first call, then the median and
// the minimum of the next --reps calls. The phases are this process's seconds per call averaged
// over the processes (they overlap the waits of others, so they need not add up to the call);
// faults are the minor page faults per call and process.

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
        distmatrix::rowsplit::PhaseTimes phases;
        long faults = 0;
        for (int rep = -1; rep < options.reps; ++rep) {
            if (rep == 0) {
                phases = distmatrix::rowsplit::PhaseTimes();
                distmatrix::rowsplit::timePhases(&phases);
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
        const double perCall = 1e3 / options.reps;
        const double pack = average(phases.pack, comm) * perCall;
        const double packWait = average(phases.packWait, comm) * perCall;
        const double compute = average(phases.compute, comm) * perCall;
        const double flagWait = average(phases.flagWait, comm) * perCall;
        const double copyOut = average(phases.copyOut, comm) * perCall;
        const double faultsPerCall =
            average(static_cast<double>(minorFaults() - faults), comm) / options.reps;
        int size = 1;
        MPI_Comm_size(comm, &size);
        if (rank == 0) {
            std::printf(
                "n=%d P=%d%s path=%s result=%s first=%.3f median=%.3f min=%.3f ms | pack=%.3f "
                "wait=%.3f compute=%.3f flagwait=%.3f copyout=%.3f ms faults=%.0f\n",
                n, size, options.gram ? " gram" : "", path, options.reuse ? "reused" : "fresh",
                first * 1e3, median(times) * 1e3,
                *std::min_element(times.begin(), times.end()) * 1e3, pack, packWait, compute,
                flagWait, copyOut, faultsPerCall);
            std::fflush(stdout);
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
    for (const int n : options.sizes) {
        runSize(n, options, rank);
    }
    MPI_Finalize();
    return 0;
}
