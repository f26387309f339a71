// The dense product in GFLOP/s (2·m·n·k per second): the defining ascending-k loop; the library's
// product returning a fresh result (Matrix::operator*) and in place (into a result made once),
// and, when OpenBLAS is present, its dgemm on one thread in the same two forms; the local product
// of multiplyTransposed (A times the transpose of B) against dgemm with B transposed; each kernel
// of the library on a few shapes; and this core's limits for separate multiplies and adds and for
// fused multiply-adds. The chosen kernel and blocking and the cache sizes go in the context.
// Reports figures only.
//
//   bench_product [--benchmark_repetitions=5 --benchmark_report_aggregates_only=true ...]

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

#ifdef DISTMATRIX_HAVE_OPENBLAS
#include <cblas.h>
#endif

#include "matrix.h"
#include "productkernels.h"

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

// The returning form: a * b into a fresh result, as a user writes it.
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

// The in-place form: the same product on the process's kernel and blocking, into a result
// allocated once, outside the timing.
void BM_LibraryInPlace(benchmark::State& state) {
    const Operands operands(state);
    const int m = operands.m, n = operands.n, k = operands.k;
    const std::string kernel = Matrix::productKernel();
    const productkernels::Blocking blocking = distmatrix::dense::blocking();
    std::vector<double> c(static_cast<std::size_t>(m) * n);
    for (auto _ : state) {
        productkernels::multiply(kernel, blocking, m, n, k, operands.a.getData().data(), k,
                                 operands.b.getData().data(), n, 1, c.data());
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    operands.setFlops(state);
}

#ifdef DISTMATRIX_HAVE_OPENBLAS
// Row-major operands and result, like Matrix, into a result allocated once, outside the timing:
// the peer of the in-place form.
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

// The same into a fresh std::vector each time: the peer of the returning form.
void BM_DgemmReturning(benchmark::State& state) {
    const Operands operands(state);
    const Matrix& a = operands.a;
    const Matrix& b = operands.b;
    const int m = operands.m, n = operands.n, k = operands.k;
    for (auto _ : state) {
        std::vector<double> c(static_cast<std::size_t>(m) * n);
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0, a.getData().data(), k,
                    b.getData().data(), n, 0.0, c.data(), n);
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    operands.setFlops(state);
}
#endif

// The local product of multiplyTransposed: an m x k block of A times the transpose of an n x k
// block of B, read in place through its strides, on the kernel and blocking of this process.
void BM_LocalProduct(benchmark::State& state) {
    const Operands operands(state);
    const int m = operands.m, n = operands.n, k = operands.k;
    const Matrix bt = randomMatrix(n, k, 3);
    const std::string kernel = Matrix::productKernel();
    const productkernels::Blocking blocking = distmatrix::dense::blocking();
    std::vector<double> c(static_cast<std::size_t>(m) * n);
    for (auto _ : state) {
        productkernels::multiply(kernel, blocking, m, n, k, operands.a.getData().data(), k,
                                 bt.getData().data(), 1, k, c.data());
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    operands.setFlops(state);
}

#ifdef DISTMATRIX_HAVE_OPENBLAS
void BM_LocalDgemm(benchmark::State& state) {
    const Operands operands(state);
    const int m = operands.m, n = operands.n, k = operands.k;
    const Matrix bt = randomMatrix(n, k, 3);
    std::vector<double> c(static_cast<std::size_t>(m) * n, 0.0);
    for (auto _ : state) {
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0,
                    operands.a.getData().data(), k, bt.getData().data(), k, 0.0, c.data(), n);
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    operands.setFlops(state);
}
#endif

// One named kernel with the blocking it gets on this machine, into a result allocated once.
void kernelProduct(benchmark::State& state, const std::string& kernel) {
    const Operands operands(state);
    const int m = operands.m, n = operands.n, k = operands.k;
    const productkernels::Blocking blocking = productkernels::blocking(kernel);
    std::vector<double> c(static_cast<std::size_t>(m) * n);
    for (auto _ : state) {
        productkernels::multiply(kernel, blocking, m, n, k, operands.a.getData().data(), k,
                                 operands.b.getData().data(), n, 1, c.data());
        benchmark::DoNotOptimize(c.data());
        benchmark::ClobberMemory();
    }
    operands.setFlops(state);
}

// Throughput limits of this core: independent chains, each a product of two registers added into
// an accumulator (separate multiply and add, as the exact kernels do) or one fused multiply-add.
// Twelve chains hide the latencies; nothing is loaded. The widest vectors the processor has.
constexpr int limitChains = 12;
constexpr long limitSteps = 1 << 16;

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
template <bool fused>
__attribute__((target("avx512f,fma"))) double limitLoop512(long steps) {
    __m512d x = _mm512_set1_pd(1.0 + 1e-12);
    const __m512d y = _mm512_set1_pd(1.0 - 1e-12);
    __m512d acc[limitChains];
    for (int i = 0; i < limitChains; ++i) {
        acc[i] = _mm512_set1_pd(i);
    }
    for (long step = 0; step < steps; ++step) {
        for (int i = 0; i < limitChains; ++i) {
            if (fused) {
                acc[i] = _mm512_fmadd_pd(x, y, acc[i]);
            } else {
                // A fresh copy of x for each chain, so that the multiplies stay apart.
                __m512d xi = x;
                asm volatile("" : "+v"(xi));
                const __m512d product = _mm512_mul_pd(xi, y);
                acc[i] = _mm512_add_pd(acc[i], product);
            }
        }
        asm("" : "+v"(x));
    }
    double lanes[8];
    double sum = 0.0;
    for (int i = 0; i < limitChains; ++i) {
        _mm512_storeu_pd(lanes, acc[i]);
        for (double lane : lanes) {
            sum += lane;
        }
    }
    return sum;
}

template <bool fused>
__attribute__((target("avx2,fma"))) double limitLoop256(long steps) {
    __m256d x = _mm256_set1_pd(1.0 + 1e-12);
    const __m256d y = _mm256_set1_pd(1.0 - 1e-12);
    __m256d acc[limitChains];
    for (int i = 0; i < limitChains; ++i) {
        acc[i] = _mm256_set1_pd(i);
    }
    for (long step = 0; step < steps; ++step) {
        for (int i = 0; i < limitChains; ++i) {
            if (fused) {
                acc[i] = _mm256_fmadd_pd(x, y, acc[i]);
            } else {
                // A fresh copy of x for each chain, so that the multiplies stay apart.
                __m256d xi = x;
                asm volatile("" : "+x"(xi));
                const __m256d product = _mm256_mul_pd(xi, y);
                acc[i] = _mm256_add_pd(acc[i], product);
            }
        }
        asm("" : "+x"(x));
    }
    double lanes[4];
    double sum = 0.0;
    for (int i = 0; i < limitChains; ++i) {
        _mm256_storeu_pd(lanes, acc[i]);
        sum += lanes[0] + lanes[1] + lanes[2] + lanes[3];
    }
    return sum;
}

void coreLimit(benchmark::State& state, bool fused) {
    const bool wide = __builtin_cpu_supports("avx512f");
    if (!wide && !(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))) {
        state.SkipWithError("needs AVX2 and FMA");
        return;
    }
    const int lanes = wide ? 8 : 4;
    for (auto _ : state) {
        // Unknown to the compiler, so each iteration runs the loop again.
        long steps = limitSteps;
        benchmark::DoNotOptimize(steps);
        const double sum = wide ? (fused ? limitLoop512<true>(steps) : limitLoop512<false>(steps))
                                : (fused ? limitLoop256<true>(steps) : limitLoop256<false>(steps));
        benchmark::DoNotOptimize(sum);
    }
    state.counters["FLOP"] = benchmark::Counter(2.0 * lanes * limitChains * limitSteps,
                                                benchmark::Counter::kIsIterationInvariantRate,
                                                benchmark::Counter::kIs1000);
}

void BM_UnfusedLimit(benchmark::State& state) { coreLimit(state, false); }
void BM_FmaLimit(benchmark::State& state) { coreLimit(state, true); }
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

// The fast products also at 4096, where the plain loop would take minutes a call; the local
// shape of A·Bᵀ at P = 8 as a plain product (2048 x 256 times 256 x 2048); and a Gram matrix of
// wide data, 1024 x 8192 times 8192 x 1024.
void largeShapes(benchmark::internal::Benchmark* b) {
    shapes(b);
    b->Args({4096, 4096, 4096});
    b->Args({2048, 2048, 256});
    b->Args({1024, 1024, 8192});
}

// The local products of multiplyTransposed at N = 2048 on P = 2, 4, 8 and 15 processes: the
// 2048 x 2048 result of blocks 2048 / P columns deep.
void localShapes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"m", "n", "k"});
    for (int depth : {1024, 512, 256, 137}) {
        b->Args({2048, 2048, depth});
    }
}

// The kernels side by side, on a few shapes.
void kernelShapes(benchmark::internal::Benchmark* b) {
    b->ArgNames({"m", "n", "k"});
    b->Args({1024, 1024, 1024});
    b->Args({2048, 2048, 2048});
    b->Args({2048, 2048, 256});
}

}  // namespace

BENCHMARK(BM_Plain)->Apply(shapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Library)->Apply(largeShapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryInPlace)->Apply(largeShapes)->Unit(benchmark::kMillisecond);
#ifdef DISTMATRIX_HAVE_OPENBLAS
BENCHMARK(BM_Dgemm)->Apply(largeShapes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DgemmReturning)->Apply(largeShapes)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_LocalProduct)->Apply(localShapes)->Unit(benchmark::kMillisecond);
#ifdef DISTMATRIX_HAVE_OPENBLAS
BENCHMARK(BM_LocalDgemm)->Apply(localShapes)->Unit(benchmark::kMillisecond);
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
BENCHMARK(BM_UnfusedLimit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FmaLimit)->Unit(benchmark::kMicrosecond);
#endif

int main(int argc, char** argv) {
#ifdef DISTMATRIX_HAVE_OPENBLAS
    // The peer runs on one core, like the library's product.
    openblas_set_num_threads(1);
#endif
    // The choice of this process, and each kernel and form the processor runs, side by side.
    const productkernels::Blocking blocking = distmatrix::dense::blocking();
    benchmark::AddCustomContext("product_kernel", Matrix::productKernel());
    benchmark::AddCustomContext(
        "product_blocking",
        std::to_string(blocking.tileRows) + "x" + std::to_string(blocking.tileCols) + " tile, MC " +
            std::to_string(blocking.blockRows) + ", KC " + std::to_string(blocking.blockDepth) +
            ", NC " + std::to_string(blocking.blockCols));
    const productkernels::CacheSizes caches = productkernels::cacheSizes();
    benchmark::AddCustomContext("product_caches",
                                "L1d " + std::to_string(caches.level1 >> 10) + " KiB, L2 " +
                                    std::to_string(caches.level2 >> 10) + " KiB, L3 " +
                                    std::to_string(caches.level3 >> 10) + " KiB shared by " +
                                    std::to_string(caches.level3Sharers));
    for (const std::string& kernel : productkernels::forms()) {
        if (productkernels::missingFeature(kernel).empty()) {
            benchmark::RegisterBenchmark(("BM_Kernel_" + kernel).c_str(), kernelProduct, kernel)
                ->Apply(kernelShapes)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
