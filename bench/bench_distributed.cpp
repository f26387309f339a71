// The distributed product A·Bᵀ: time per call of DistributedMatrix::multiplyTransposed with either
// order of the sums, against ScaLAPACK's pdgemm with B transposed, on the same matrices and the
// same processes, and the parts that the time of multiplyTransposed is made of. Reports figures
// only. Run it under mpiexec:
//
//   mpiexec -n 4 bench_distributed [--benchmark_repetitions=5 --benchmark_out=run.json ...]
//   mpiexec -n 4 -x DISTMATRIX_REDUCTION=allreduce bench_distributed ...
//
// The label of each multiplyTransposed run names the path that productPath gives ("rows",
// "shared", "allreduce" or "pipeline"; allreduce is chosen by DISTMATRIX_REDUCTION=allreduce, or
// taken when no shared window can be had).
//
// BM_SumOrders compares the two orders under the same load: it alternates them call by call.
// (The library's own --benchmark_enable_random_interleaving shuffles with a seed of its own on each
// rank, which would pair different benchmarks' collectives: do not use it here.)
//
// Every rank runs every benchmark with a fixed iteration count, so the collectives stay in step.
// Each call is timed between two barriers, and the reported time of a call is the longest over the
// ranks. Only rank 0 reports. pdgemm leaves its result distributed in its block-cyclic layout,
// while multiplyTransposed gives the whole result to every process.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <mpi.h>

#include <benchmark/benchmark.h>

#ifdef DISTMATRIX_HAVE_SCALAPACK
#include <cblas.h>
#endif

#include "distributedmatrix.h"
#include "matrix.h"
#include "mpi_benchmark_run.h"

#ifdef DISTMATRIX_HAVE_SCALAPACK
// BLACS and ScaLAPACK, which ship no C header.
extern "C" {
void Cblacs_get(int context, int what, int* value);
void Cblacs_gridinit(int* context, const char* order, int gridRows, int gridCols);
void Cblacs_gridinfo(int context, int* gridRows, int* gridCols, int* myRow, int* myCol);
void Cblacs_gridexit(int context);
int numroc_(const int* n, const int* blockSize, const int* myCoord, const int* sourceCoord,
            const int* gridExtent);
void descinit_(int* descriptor, const int* m, const int* n, const int* rowBlock,
               const int* colBlock, const int* sourceRow, const int* sourceCol, const int* context,
               const int* leadingDim, int* info);
void pdgemm_(const char* transA, const char* transB, const int* m, const int* n, const int* k,
             const double* alpha, const double* a, const int* ia, const int* ja, const int* descA,
             const double* b, const int* ib, const int* jb, const int* descB, const double* beta,
             double* c, const int* ic, const int* jc, const int* descC);
}
#endif

namespace {

int worldRank() {
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

int worldSize() {
    int size = 0;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    return size;
}

// The operands: whole numbers, so every product element is a whole number below 2^53 up to
// n = 4096 and comes out exact whatever the order of its sum.
double aValue(long long i, long long j) { return static_cast<double>(5 * i + j + 1); }
double bValue(long long i, long long j) { return static_cast<double>(5 * i + j + 2); }

// Element (i, j) of A·Bᵀ for n x n operands, in exact integer arithmetic.
double exactElement(int n, int i, int j) {
    long long sum = 0;
    for (long long k = 0; k < n; ++k) {
        sum += (5LL * i + k + 1) * (5LL * j + k + 2);
    }
    return static_cast<double>(sum);
}

// Positions checked once per benchmark: the corners and two inner points.
std::vector<std::pair<int, int>> checkPositions(int n) {
    return {{0, 0}, {0, n - 1}, {n - 1, 0}, {n - 1, n - 1}, {n / 2, n / 3}, {n / 3 + 1, n / 2}};
}

void warnMismatch(const char* what, int n, int i, int j, double got) {
    std::fprintf(stderr, "warning: %s n=%d on rank %d: element (%d, %d) is %.17g, expected %.17g\n",
                 what, n, worldRank(), i, j, got, exactElement(n, i, j));
}

Matrix wholeMatrix(int n, double (*value)(long long, long long)) {
    Matrix m(n, n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            m.set(i, j, value(i, j));
        }
    }
    return m;
}

double maxOverRanks(double seconds) {
    double longest = 0.0;
    MPI_Allreduce(&seconds, &longest, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return longest;
}

// Times one call of f on every rank between two barriers; the longest time over the ranks.
template <typename F>
double timeCall(F&& f) {
    MPI_Barrier(MPI_COMM_WORLD);
    const double start = MPI_Wtime();
    f();
    MPI_Barrier(MPI_COMM_WORLD);
    return maxOverRanks(MPI_Wtime() - start);
}

// Arguments: n, for n x n operands A and B, and the order of the sums (0 for Partials, 1 for
// Ascending). The returning form makes a fresh result per call; the in-place form writes into one
// kept result.
template <bool inPlace>
void BM_MultiplyTransposed(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const SumOrder order = state.range(1) == 0 ? SumOrder::Partials : SumOrder::Ascending;
    const int processes = worldSize();
    const DistributedMatrix a(wholeMatrix(n, aValue), processes);
    const DistributedMatrix b(wholeMatrix(n, bValue), processes);
    state.SetLabel(productPath(a, b, order));
    Matrix kept(0, 0);
    bool checked = false;
    // Checks once, outside the timing.
    const auto check = [&](const Matrix& c) {
        if (!checked) {
            checked = true;
            for (const auto& [i, j] : checkPositions(n)) {
                if (c.get(i, j) != exactElement(n, i, j)) {
                    warnMismatch("multiplyTransposed", n, i, j, c.get(i, j));
                }
            }
        }
    };
    for (auto _ : state) {
        MPI_Barrier(MPI_COMM_WORLD);
        const double start = MPI_Wtime();
        if (inPlace) {
            a.multiplyTransposed(b, kept, order);
            MPI_Barrier(MPI_COMM_WORLD);
            state.SetIterationTime(maxOverRanks(MPI_Wtime() - start));
            check(kept);
        } else {
            // The result is released after the timing.
            const Matrix c = a.multiplyTransposed(b, order);
            MPI_Barrier(MPI_COMM_WORLD);
            state.SetIterationTime(maxOverRanks(MPI_Wtime() - start));
            check(c);
        }
    }
}

// Arguments: n, the order of the sums (0 Partials, 1 Ascending) and whether it is the Gram product
// A·Aᵀ. The product left distributed, multiplyTransposedDistributed: each process ends with its
// column block of the result, as pdgemm leaves its own in its block-cyclic layout. The label names
// the path whose order its sums follow.
void BM_MultiplyTransposedDistributed(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const SumOrder order = state.range(1) == 0 ? SumOrder::Partials : SumOrder::Ascending;
    const bool gram = state.range(2) != 0;
    const int processes = worldSize();
    const DistributedMatrix a(wholeMatrix(n, aValue), processes);
    const DistributedMatrix b(wholeMatrix(gram ? 0 : n, bValue), processes);
    const DistributedMatrix& other = gram ? a : b;
    state.SetLabel(productPath(a, other, order));
    bool checked = gram;
    for (auto _ : state) {
        MPI_Barrier(MPI_COMM_WORLD);
        const double start = MPI_Wtime();
        const DistributedMatrix c = a.multiplyTransposedDistributed(other, order);
        MPI_Barrier(MPI_COMM_WORLD);
        state.SetIterationTime(maxOverRanks(MPI_Wtime() - start));
        // Checks once, outside the timing, the positions that this process holds.
        if (!checked) {
            checked = true;
            for (const auto& [i, j] : checkPositions(n)) {
                if (c.localColIndex(j) >= 0 && c.get(i, j) != exactElement(n, i, j)) {
                    warnMismatch("multiplyTransposedDistributed", n, i, j, c.get(i, j));
                }
            }
        }
    }
}

// Arguments: the rows and columns of A. The Gram product A·Aᵀ in its returning form, other being
// A itself, which computes one triangle. A's blocks are generated on each process, so that no
// process holds the whole of a wide A.
void BM_Gram(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const int cols = static_cast<int>(state.range(1));
    const DistributedMatrix a =
        DistributedMatrix::generate(rows, cols, [](int i, int j) { return aValue(i, j); });
    state.SetLabel(productPath(a, a));
    for (auto _ : state) {
        state.SetIterationTime(timeCall([&] {
            const Matrix c = a.multiplyTransposed(a);
            benchmark::DoNotOptimize(c.getData().data());
        }));
    }
}

// Argument: n. The first product on a communicator, which sets up its node communicators and
// windows, against the next one: each iteration duplicates MPI_COMM_WORLD, times the first and
// the second A·Bᵀ on the copy and frees it, and the medians are reported as first_ms and
// steady_ms. The iteration time is the first call's.
void BM_FirstCall(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<double> first;
    std::vector<double> steady;
    for (auto _ : state) {
        MPI_Comm comm = MPI_COMM_NULL;
        MPI_Comm_dup(MPI_COMM_WORLD, &comm);
        {
            const DistributedMatrix a = DistributedMatrix::generate(
                n, n, [](int i, int j) { return aValue(i, j); }, comm);
            const DistributedMatrix b = DistributedMatrix::generate(
                n, n, [](int i, int j) { return bValue(i, j); }, comm);
            for (std::vector<double>* times : {&first, &steady}) {
                times->push_back(timeCall([&] {
                    const Matrix c = a.multiplyTransposed(b);
                    benchmark::DoNotOptimize(c.getData().data());
                }));
            }
            state.SetLabel(productPath(a, b));
        }
        MPI_Comm_free(&comm);
        state.SetIterationTime(first.back());
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const std::size_t half = values.size() / 2;
        return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
    };
    state.counters["first_ms"] = 1e3 * median(first);
    state.counters["steady_ms"] = 1e3 * median(steady);
}

// Arguments: the rows and columns of A and B (generated on each process, so that no process
// holds a whole operand), and gram: 1 for the Gram product A·Aᵀ. Each iteration calls
// multiplyTransposed with both orders, the first of them alternating, and reports the median time
// of each order per call and their ratio, ascending_over_partials. The iteration time is that of
// the pair; the label is Ascending's path.
void BM_SumOrders(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const int cols = static_cast<int>(state.range(1));
    const bool gram = state.range(2) != 0;
    const DistributedMatrix a =
        DistributedMatrix::generate(rows, cols, [](int i, int j) { return aValue(i, j); });
    const DistributedMatrix other = DistributedMatrix::generate(
        gram ? 0 : rows, cols, [](int i, int j) { return bValue(i, j); });
    const DistributedMatrix& b = gram ? a : other;
    state.SetLabel(productPath(a, b, SumOrder::Ascending));
    std::vector<double> partials;
    std::vector<double> ascending;
    bool ascendingFirst = false;
    for (auto _ : state) {
        double times[2] = {0.0, 0.0};
        for (int call = 0; call < 2; ++call) {
            const bool isAscending = (call == 0) == ascendingFirst;
            times[isAscending ? 1 : 0] = timeCall([&] {
                const Matrix c =
                    a.multiplyTransposed(b, isAscending ? SumOrder::Ascending : SumOrder::Partials);
                benchmark::DoNotOptimize(c.getData().data());
            });
        }
        partials.push_back(times[0]);
        ascending.push_back(times[1]);
        ascendingFirst = !ascendingFirst;
        state.SetIterationTime(times[0] + times[1]);
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const std::size_t half = values.size() / 2;
        return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
    };
    const double partialsMedian = median(partials);
    const double ascendingMedian = median(ascending);
    state.counters["partials_ms"] = 1e3 * partialsMedian;
    state.counters["ascending_ms"] = 1e3 * ascendingMedian;
    state.counters["ascending_over_partials"] = ascendingMedian / partialsMedian;
}

// The parts of multiplyTransposed's time, each timed alone on the shapes it works on.

// The local product of this rank's blocks: n x localCols times localCols x n. multiplyTransposed
// runs the kernel on B's block as it lies; here the block is transposed beforehand, outside the
// timing, which gives the kernel the same work.
void BM_LocalProduct(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int processes = worldSize();
    const DistributedMatrix a(wholeMatrix(n, aValue), processes);
    const DistributedMatrix b(wholeMatrix(n, bValue), processes);
    const Matrix bt = b.getLocalData().transpose();
    for (auto _ : state) {
        state.SetIterationTime(timeCall([&] {
            const Matrix partial = a.getLocalData() * bt;
            benchmark::DoNotOptimize(partial.getData().data());
        }));
    }
}

// The reduction: MPI_Allreduce of n² doubles between buffers that keep their pages
// (multiplyTransposed reduces from the local product straight into the result).
void BM_Allreduce(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::size_t count = static_cast<std::size_t>(n) * n;
    std::vector<double> partial(count, 1.0);
    std::vector<double> total(count, 0.0);
    for (auto _ : state) {
        state.SetIterationTime(timeCall([&] {
            MPI_Allreduce(partial.data(), total.data(), static_cast<int>(count), MPI_DOUBLE,
                          MPI_SUM, MPI_COMM_WORLD);
        }));
    }
}

// The shared-window reduction's steps, on a window of n² doubles per process over this node's
// processes, whose segments already hold the partial products: WindowSum is the barrier after the
// partials, each process's sum of its share of the elements over all segments in rank order and
// the barrier after it; CopyOut is every process's copy of the sum into a warm private buffer and
// the barrier after it.
class NodeWindow {
public:
    explicit NodeWindow(std::size_t elements) : count(elements) {
        MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, worldRank(), MPI_INFO_NULL,
                            &node);
        MPI_Comm_rank(node, &nodeRank);
        MPI_Comm_size(node, &nodeSize);
        MPI_Info info = MPI_INFO_NULL;
        MPI_Info_create(&info);
        MPI_Info_set(info, "alloc_shared_noncontig", "true");
        double* base = nullptr;
        MPI_Win_allocate_shared(static_cast<MPI_Aint>(count * sizeof(double)), sizeof(double), info,
                                node, &base, &window);
        MPI_Info_free(&info);
        for (int p = 0; p < nodeSize; ++p) {
            MPI_Aint bytes = 0;
            int unit = 0;
            void* segment = nullptr;
            MPI_Win_shared_query(window, p, &bytes, &unit, &segment);
            segments.push_back(static_cast<double*>(segment));
        }
        MPI_Win_lock_all(MPI_MODE_NOCHECK, window);
        std::fill(segments[nodeRank], segments[nodeRank] + count, 1.0);
        sync();
    }
    ~NodeWindow() {
        MPI_Win_unlock_all(window);
        MPI_Win_free(&window);
        MPI_Comm_free(&node);
    }
    NodeWindow(const NodeWindow&) = delete;
    NodeWindow& operator=(const NodeWindow&) = delete;

    void sync() {
        MPI_Win_sync(window);
        MPI_Barrier(node);
        MPI_Win_sync(window);
    }
    // This process's share, on whole cache lines, added over the segments into the first.
    void sumShare() {
        const std::size_t lines = (count + 7) / 8;
        const std::size_t first = std::min(count, lines * nodeRank / nodeSize * 8);
        const std::size_t last = std::min(count, lines * (nodeRank + 1) / nodeSize * 8);
        double* sum = segments[0];
        for (std::size_t start = first; start < last; start += 1024) {
            const std::size_t end = std::min(last, start + 1024);
            for (int p = 1; p < nodeSize; ++p) {
                const double* term = segments[p];
                for (std::size_t e = start; e < end; ++e) {
                    sum[e] += term[e];
                }
            }
        }
    }
    const double* total() const { return segments[0]; }
    MPI_Comm nodeComm() const { return node; }

private:
    std::size_t count;
    MPI_Comm node = MPI_COMM_NULL;
    int nodeRank = 0;
    int nodeSize = 1;
    MPI_Win window = MPI_WIN_NULL;
    std::vector<double*> segments;
};

void BM_WindowSum(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    NodeWindow window(static_cast<std::size_t>(n) * n);
    for (auto _ : state) {
        state.SetIterationTime(timeCall([&] {
            window.sync();
            window.sumShare();
            window.sync();
        }));
    }
}

void BM_CopyOut(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::size_t count = static_cast<std::size_t>(n) * n;
    NodeWindow window(count);
    std::vector<double> result(count, 0.0);
    for (auto _ : state) {
        state.SetIterationTime(timeCall([&] {
            std::memcpy(result.data(), window.total(), count * sizeof(double));
            MPI_Barrier(window.nodeComm());
        }));
    }
}

// The page faults of one fresh, zero-filled buffer of n² doubles (glibc hands large blocks back
// to the system when they are freed, so each call faults its pages in again); multiplyTransposed
// makes two on the allreduce path (the local product and the result), and the returning form makes
// one, the result, on the shared path.
void BM_FreshBuffer(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::size_t count = static_cast<std::size_t>(n) * n;
    for (auto _ : state) {
        state.SetIterationTime(timeCall([&] {
            std::vector<double> buffer(count, 0.0);
            benchmark::DoNotOptimize(buffer.data());
        }));
    }
}

#ifdef DISTMATRIX_HAVE_SCALAPACK
// The global index of local index local in a block-cyclic dimension whose blocks of blockSize go
// round-robin over extent processes, starting at process 0.
int globalIndex(int local, int blockSize, int myCoord, int extent) {
    return (local / blockSize) * blockSize * extent + myCoord * blockSize + local % blockSize;
}

// Arguments: n, the grid's row count (its column count is the process count over it), the block
// size of the block-cyclic layout.
void BM_Pdgemm(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int gridRows = static_cast<int>(state.range(1));
    const int blockSize = static_cast<int>(state.range(2));
    const int gridCols = worldSize() / gridRows;

    int context = 0;
    Cblacs_get(-1, 0, &context);
    Cblacs_gridinit(&context, "Row", gridRows, gridCols);
    int rowsInGrid = 0;
    int colsInGrid = 0;
    int myRow = 0;
    int myCol = 0;
    Cblacs_gridinfo(context, &rowsInGrid, &colsInGrid, &myRow, &myCol);

    // Each process fills its own blocks of A and B by the formula: no communication.
    const int zero = 0;
    const int localRows = numroc_(&n, &blockSize, &myRow, &zero, &gridRows);
    const int localCols = numroc_(&n, &blockSize, &myCol, &zero, &gridCols);
    const int leadingDim = std::max(1, localRows);
    int descriptor[9];
    int info = 0;
    descinit_(descriptor, &n, &n, &blockSize, &blockSize, &zero, &zero, &context, &leadingDim,
              &info);
    if (info != 0) {
        std::fprintf(stderr, "warning: descinit_ returned %d on rank %d\n", info, worldRank());
    }
    const std::size_t localCount = static_cast<std::size_t>(leadingDim) * localCols;
    std::vector<double> a(localCount, 0.0);
    std::vector<double> b(localCount, 0.0);
    std::vector<double> c(localCount, 0.0);
    for (int localCol = 0; localCol < localCols; ++localCol) {
        const int globalCol = globalIndex(localCol, blockSize, myCol, gridCols);
        for (int localRow = 0; localRow < localRows; ++localRow) {
            const int globalRow = globalIndex(localRow, blockSize, myRow, gridRows);
            const std::size_t f = static_cast<std::size_t>(localCol) * leadingDim + localRow;
            a[f] = aValue(globalRow, globalCol);
            b[f] = bValue(globalRow, globalCol);
        }
    }

    // C = A·Bᵀ.
    const int one = 1;
    const double alpha = 1.0;
    const double beta = 0.0;
    for (auto _ : state) {
        state.SetIterationTime(timeCall([&] {
            pdgemm_("N", "T", &n, &n, &n, &alpha, a.data(), &one, &one, descriptor, b.data(), &one,
                    &one, descriptor, &beta, c.data(), &one, &one, descriptor);
        }));
    }

    // The process holding an element checks it: the same product as multiplyTransposed's.
    for (const auto& [i, j] : checkPositions(n)) {
        if ((i / blockSize) % gridRows == myRow && (j / blockSize) % gridCols == myCol) {
            const int localRow = (i / (blockSize * gridRows)) * blockSize + i % blockSize;
            const int localCol = (j / (blockSize * gridCols)) * blockSize + j % blockSize;
            const double got = c[static_cast<std::size_t>(localCol) * leadingDim + localRow];
            if (got != exactElement(n, i, j)) {
                warnMismatch("pdgemm", n, i, j, got);
            }
        }
    }
    Cblacs_gridexit(context);
}
#endif

// Fixed iteration counts keep the ranks in step (the library's adaptive count would differ
// between them); fewer calls for the sizes whose calls take seconds.
int iterationsFor(int n) { return n <= 512 ? 8 : n <= 1024 ? 4 : n <= 2048 ? 2 : 1; }

void registerBenchmarks(int processes) {
    const std::vector<int> sizes = {512, 1024, 2048, 4096};
    for (int n : sizes) {
        for (int ascending : {0, 1}) {
            benchmark::RegisterBenchmark("BM_MultiplyTransposed", BM_MultiplyTransposed<false>)
                ->ArgNames({"n", "ascending"})
                ->Args({n, ascending})
                ->Iterations(iterationsFor(n))
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
        benchmark::RegisterBenchmark("BM_MultiplyTransposedInPlace", BM_MultiplyTransposed<true>)
            ->ArgNames({"n", "ascending"})
            ->Args({n, 0})
            ->Iterations(iterationsFor(n))
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    // The product left distributed, in both orders, and the Gram product.
    for (int n : sizes) {
        for (const auto& orderAndGram : {std::pair{0, 0}, {1, 0}, {0, 1}}) {
            benchmark::RegisterBenchmark("BM_MultiplyTransposedDistributed",
                                         BM_MultiplyTransposedDistributed)
                ->ArgNames({"n", "ascending", "gram"})
                ->Args({n, orderAndGram.first, orderAndGram.second})
                ->Iterations(iterationsFor(n))
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
#ifdef DISTMATRIX_HAVE_SCALAPACK
    // Every grid that uses all processes, with two common block sizes.
    for (int n : sizes) {
        for (int gridRows = 1; gridRows <= processes; ++gridRows) {
            if (processes % gridRows != 0) {
                continue;
            }
            for (int blockSize : {64, 128}) {
                benchmark::RegisterBenchmark("BM_Pdgemm", BM_Pdgemm)
                    ->ArgNames({"n", "grid_rows", "nb"})
                    ->Args({n, gridRows, blockSize})
                    ->Iterations(iterationsFor(n))
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
#else
    (void)processes;
#endif
    // Both orders alternating at every size: at least 6 pairs up to 2048, where their comparison
    // is set, and 2 at 4096, whose pairs take up to 15 s on one process.
    for (int n : sizes) {
        benchmark::RegisterBenchmark("BM_SumOrders", BM_SumOrders)
            ->ArgNames({"n", "cols", "gram"})
            ->Args({n, n, 0})
            ->Iterations(n <= 512    ? 8
                         : n <= 2048 ? 6
                                     : 2)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    // And on the wide operands of 1024 features over 100000 samples, A·Bᵀ and the Gram product.
    for (int gram : {0, 1}) {
        benchmark::RegisterBenchmark("BM_SumOrders", BM_SumOrders)
            ->ArgNames({"n", "cols", "gram"})
            ->Args({1024, 100000, gram})
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    // The Gram product of square operands at every size, and of a wide operand: the Gram matrix
    // of 1024 features over 100000 samples, whose result is small against its operand.
    for (int n : sizes) {
        benchmark::RegisterBenchmark("BM_Gram", BM_Gram)
            ->ArgNames({"n", "cols"})
            ->Args({n, n})
            ->Iterations(iterationsFor(n))
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("BM_Gram", BM_Gram)
        ->ArgNames({"rows", "cols"})
        ->Args({1024, 100000})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    // The first call on a fresh communicator, at the sizes of matrix_benchmark and at 2048.
    for (int n : {256, 1024, 2048}) {
        benchmark::RegisterBenchmark("BM_FirstCall", BM_FirstCall)
            ->ArgNames({"n"})
            ->Args({n})
            ->Iterations(3)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    // Where the time of multiplyTransposed goes, at the size the target is set for.
    const int partsSize = 2048;
    const std::vector<std::pair<const char*, void (*)(benchmark::State&)>> parts = {
        {"BM_LocalProduct", BM_LocalProduct}, {"BM_Allreduce", BM_Allreduce},
        {"BM_WindowSum", BM_WindowSum},       {"BM_CopyOut", BM_CopyOut},
        {"BM_FreshBuffer", BM_FreshBuffer},
    };
    for (const auto& [name, function] : parts) {
        benchmark::RegisterBenchmark(name, function)
            ->ArgNames({"n"})
            ->Args({partsSize})
            ->Iterations(iterationsFor(partsSize))
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
#ifdef DISTMATRIX_HAVE_SCALAPACK
    // pdgemm's local products run on one thread per process, like the library's.
    openblas_set_num_threads(1);
#endif
    initializeBenchmarksOnEveryRank(argc, argv);
    registerBenchmarks(worldSize());
    runBenchmarksOnEveryRank();
    MPI_Finalize();
    return 0;
}
