// The dense product in GFLOP/s (2·m·n·k per second): the defining ascending-k loop, the library's
// Matrix::operator* and, when OpenBLAS is present, its dgemm on one thread. Reports figures only.
//
//   bench_product [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true ...]

#include <cstddef>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#ifdef DISTMATRIX_HAVE_OPENBLAS
#include <cblas.h>
#endif

#include "matrix.h"

namespace {

// A rows x cols matrix of values drawn uniformly from [-1, 1), the same for a given seed.
Matrix randomMatrix(int rows, int cols, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    Matrix m(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            m.set(i, j, uniform(generator));
        }
    }
    return m;
}

// The product by its definition: each element starts at +0.0 and adds a(i, k) * b(k, j) in
// ascending k, walking a row of a and a row of bᵀ. Like the library's product it returns a fresh
// result and transposes b on every call.
std::vector<double> plainProduct(const Matrix& a, const Matrix& b) {
    const int m = a.numRows();
    const int k = a.numCols();
    const int n = b.numCols();
    const std::vector<double>& aData = a.getData();
    const std::vector<double>& bData = b.getData();
    std::vector<double> bt(static_cast<std::size_t>(k) * n);
    for (int i = 0; i < k; ++i) {
        for (int j = 0; j < n; ++j) {
            bt[static_cast<std::size_t>(j) * k + i] = bData[static_cast<std::size_t>(i) * n + j];
        }
    }
    std::vector<double> c(static_cast<std::size_t>(m) * n);
    for (int i = 0; i < m; ++i) {
        const double* aRow = &aData[static_cast<std::size_t>(i) * k];
        for (int j = 0; j < n; ++j) {
            const double* btRow = &bt[static_cast<std::size_t>(j) * k];
            double s = 0.0;
            for (int p = 0; p < k; ++p) {
                s = s + aRow[p] * btRow[p];
            }
            c[static_cast<std::size_t>(i) * n + j] = s;
        }
    }
    return c;
}

// The operands of one benchmark, from its arguments m, n, k: (m x k) · (k x n).
struct Operands {
    explicit Operands(const benchmark::State& state)
        : m(static_cast<int>(state.range(0))),
          n(static_cast<int>(state.range(1))),
          k(static_cast<int>(state.range(2))),
          a(randomMatrix(m, k, 1)),
          b(randomMatrix(k, n, 2)) {}

    // Floating-point operations per second, shown as "FLOP=…G/s".
    void setFlops(benchmark::State& state) const {
        state.counters["FLOP"] =
            benchmark::Counter(2.0 * m * n * k, benchmark::Counter::kIsIterationInvariantRate,
                               benchmark::Counter::kIs1000);
    }

    int m, n, k;
    Matrix a, b;
};

void BM_Plain(benchmark::State& state) {
    const Operands operands(state);
    const Matrix& a = operands.a;
    const Matrix& b = operands.b;
    for (auto _ : state) {
        std::vector<double> c = plainProduct(a, b);
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    operands.setFlops(state);
}

void BM_Library(benchmark::State& state) {
    const Operands operands(state);
    const Matrix& a = operands.a;
    const Matrix& b = operands.b;
    for (auto _ : state) {
        Matrix c = a * b;
        benchmark::DoNotOptimize(c.getData().data());
        benchmark::ClobberMemory();
    }
    operands.setFlops(state);
}

#ifdef DISTMATRIX_HAVE_OPENBLAS
// Row-major operands and result, like Matrix; the result array is allocated once, outside the
// timing, whereas the library's product returns a fresh matrix.
void BM_Dgemm(benchmark::State& state) {
    const Operands operands(state);
    const Matrix& a = operands.a;
    const Matrix& b = operands.b;
    const int m = operands.m, n = operands.n, k = operands.k;
    std::vector<double> c(static_cast<std::size_t>(m) * n, 0.0);
    for (auto _ : state) {
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0, a.getData().data(), k,
                    b.getData().data(), n, 0.0, c.data(), n);
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    operands.setFlops(state);
}
#endif

// Square sizes (1000 is not a multiple of any block size), then a tall and a wide product. The
// library's adaptive count makes a single call per repetition once one call outlasts its minimum
// time: the plain loop at 2048 takes about 10 s a call.
void shapes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"m", "n", "k"});
    for (int size : {64, 256, 512, 1000, 1024, 2048}) {
        b->Args({size, size, size});
    }
    b->Args({4096, 256, 256});  // tall: 4096 x 256 times 256 x 256
    b->Args({256, 4096, 256});  // wide: 256 x 256 times 256 x 4096
}

}  // namespace

BENCHMARK(BM_Plain)->Apply(shapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Library)->Apply(shapes)->Unit(benchmark::kMillisecond);
#ifdef DISTMATRIX_HAVE_OPENBLAS
BENCHMARK(BM_Dgemm)->Apply(shapes)->Unit(benchmark::kMillisecond);
#endif

int main(int argc, char** argv) {
#ifdef DISTMATRIX_HAVE_OPENBLAS
    // The peer runs on one core, like the library's product.
    openblas_set_num_threads(1);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
