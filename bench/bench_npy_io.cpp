// The .npy files of the distributed matrix: the time of saveNpy then loadNpy, and the peak memory
// of each process while it saves or loads. Reports figures only. Run it under mpiexec:
//
//   mpiexec -n 4 bench_npy_io time DIR [N]   one saveNpy then loadNpy of DIR/bench.npy, timed
//   mpiexec -n 4 bench_npy_io save DIR [N]   the peak memory of each process around saveNpy
//   mpiexec -n 4 bench_npy_io load DIR [N]   the same around loadNpy of the file save wrote
//   mpiexec -n 4 bench_npy_io file DIR       loadNpy of DIR/big.npy, any file (numpy's, of any
//                                            size), then saveNpy of it to DIR/big-saved.npy: the
//                                            time of each and the peaks around both
//
// N defaults to 4096, a matrix of 128 MiB, element (i, j) = i * N + j. scripts/npy-bench runs
// these beside numpy's np.save and np.load (bench/peer_npy.py). The peak resident size is VmHWM of
// /proc/self/status, as in bench_distribute_memory; each memory run is a process of its own,
// since a peak only grows.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <mpi.h>

#include "distributedmatrix.h"
#include "matrix.h"
#include "peak_memory.h"

namespace {

DistributedMatrix build(int n) {
    return DistributedMatrix::generate(n, n, [n](int i, int j) { return 1.0 * i * n + j; });
}

// Every process's three peaks (after MPI_Init, before the operation, after it) and the block it
// made, printed by rank 0.
void reportPeaks(const char* way, int rows, int cols, const long* mine, long blockKiB, int rank,
                 int size) {
    std::vector<long> all(4 * static_cast<std::size_t>(size));
    const long row[4] = {mine[0], mine[1], mine[2], blockKiB};
    MPI_Gather(row, 4, MPI_LONG, all.data(), 4, MPI_LONG, 0, MPI_COMM_WORLD);
    if (rank == 0) {
        std::printf("%s, %d x %d doubles (%.0f MiB) over %d processes\n", way, rows, cols,
                    8.0 * rows * cols / (1024.0 * 1024.0), size);
        for (int p = 0; p < size; ++p) {
            const long* peaks = &all[4 * static_cast<std::size_t>(p)];
            const double added = (peaks[2] - peaks[1]) / 1024.0;
            const double block = peaks[3] / 1024.0;
            std::printf(
                "rank %d: peak %.1f MiB after MPI_Init, %.1f MiB before %s, %.1f MiB after: "
                "%.1f MiB more, of which its new block %.1f MiB, beyond that %.1f MiB\n",
                p, peaks[0] / 1024.0, peaks[1] / 1024.0, way, peaks[2] / 1024.0, added, block,
                added - block);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    const std::string way = argc > 2 ? argv[1] : "";
    const std::string path = argc > 2 ? std::string(argv[2]) + "/bench.npy" : "";
    const int n = argc > 3 ? std::atoi(argv[3]) : 4096;
    if ((way != "time" && way != "save" && way != "load" && way != "file") || n < 1) {
        if (rank == 0) {
            std::fprintf(stderr, "usage: bench_npy_io time|save|load DIR [N] | file DIR\n");
        }
        MPI_Finalize();
        return 2;
    }

    const long initial = peakKiB();
    if (way == "time") {
        const DistributedMatrix m = build(n);
        MPI_Barrier(MPI_COMM_WORLD);
        const double start = MPI_Wtime();
        m.saveNpy(path);
        MPI_Barrier(MPI_COMM_WORLD);
        const double saved = MPI_Wtime();
        const DistributedMatrix back = DistributedMatrix::loadNpy(path);
        MPI_Barrier(MPI_COMM_WORLD);
        const double loaded = MPI_Wtime();
        if (rank == 0) {
            std::printf("distmatrix P=%d n=%d save+load %.4f s (save %.4f s, load %.4f s)\n", size,
                        n, loaded - start, saved - start, loaded - saved);
        }
    } else if (way == "file") {
        const std::string dir = argv[2];
        const long before = peakKiB();
        MPI_Barrier(MPI_COMM_WORLD);
        const double start = MPI_Wtime();
        const DistributedMatrix m = DistributedMatrix::loadNpy(dir + "/big.npy");
        MPI_Barrier(MPI_COMM_WORLD);
        const double loaded = MPI_Wtime();
        const long afterLoad = peakKiB();
        m.saveNpy(dir + "/big-saved.npy");
        MPI_Barrier(MPI_COMM_WORLD);
        const double saved = MPI_Wtime();
        if (rank == 0) {
            std::printf("distmatrix P=%d %d x %d (%.0f elements): load %.2f s, save %.2f s\n", size,
                        m.numRows(), m.numCols(), 1.0 * m.numRows() * m.numCols(), loaded - start,
                        saved - loaded);
        }
        const long blockKiB = static_cast<long>(m.getLocalData().getData().size() * 8 / 1024);
        const long loadPeaks[3] = {initial, before, afterLoad};
        reportPeaks("loadNpy", m.numRows(), m.numCols(), loadPeaks, blockKiB, rank, size);
        const long savePeaks[3] = {initial, afterLoad, peakKiB()};
        reportPeaks("saveNpy", m.numRows(), m.numCols(), savePeaks, 0, rank, size);
    } else if (way == "save") {
        const DistributedMatrix m = build(n);
        const long before = peakKiB();
        m.saveNpy(path);
        // The block was made before: all that saving adds counts.
        const long mine[3] = {initial, before, peakKiB()};
        reportPeaks("saveNpy", n, n, mine, 0, rank, size);
    } else {
        const long before = peakKiB();
        const DistributedMatrix m = DistributedMatrix::loadNpy(path);
        const Matrix& block = m.getLocalData();
        volatile double last = block.getData().empty() ? 0.0 : block.getData().back();
        (void)last;
        const long mine[3] = {initial, before, peakKiB()};
        reportPeaks("loadNpy", n, n, mine,
                    static_cast<long>(block.getData().size() * sizeof(double) / 1024), rank, size);
    }
    MPI_Finalize();
    return 0;
}
