// The dense matrix, in a serial binary: the death tests of the shape assertions fork, which is
// unsafe inside an MPI job.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dense/product.h"
#include "matrix.h"
#include "productkernels.h"
#include "settings.h"
#include "test_support.h"

namespace {

namespace dense = distmatrix::dense;

Matrix fromRows(const std::vector<std::vector<double>>& values) {
    const int rows = static_cast<int>(values.size());
    const int cols = rows == 0 ? 0 : static_cast<int>(values[0].size());
    Matrix m(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            m.set(i, j, values[i][j]);
        }
    }
    return m;
}

TEST(MatrixCore, NewMatrixIsAllZerosOfItsShape) {
    const struct { int rows, cols; } shapes[] = {{3, 4}, {0, 0}, {0, 5}, {5, 0}, {1, 7}, {7, 1}};
    for (const auto& shape : shapes) {
        const Matrix m(shape.rows, shape.cols);
        EXPECT_EQ(m.numRows(), shape.rows);
        EXPECT_EQ(m.numCols(), shape.cols);
        ASSERT_EQ(m.getData().size(), static_cast<std::size_t>(shape.rows * shape.cols));
        for (double x : m.getData()) {
            EXPECT_TRUE(sameBits(x, 0.0));
        }
    }
}

TEST(MatrixCore, FromAnElementVectorInRowMajorOrder) {
    // The vector's storage itself becomes the matrix's, and element (i, j) is elements[i * cols +
    // j].
    std::vector<double> elements = positional(3, 4).getData();
    const double* storage = elements.data();
    const Matrix m(3, 4, std::move(elements));
    EXPECT_EQ(m.getData().data(), storage);
    expectBitIdentical(m, positional(3, 4));
    for (const auto& [rows, cols] : {std::pair{0, 0}, std::pair{0, 5}, std::pair{5, 0}}) {
        const Matrix empty(rows, cols, {});
        EXPECT_EQ(empty.numRows(), rows);
        EXPECT_EQ(empty.numCols(), cols);
    }

    // Too few, too many, and a matrix without elements given some.
    const struct {
        int rows, cols;
        std::size_t given;
        const char* message;
    } wrongSizes[] = {
        {2, 4, 7, "Matrix: 7 elements given for a 2x4 matrix, which has 8."},
        {2, 4, 9, "Matrix: 9 elements given for a 2x4 matrix, which has 8."},
        {0, 3, 1, "Matrix: 1 elements given for a 0x3 matrix, which has 0."},
    };
    for (const auto& wrong : wrongSizes) {
        EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                      Matrix(wrong.rows, wrong.cols, std::vector<double>(wrong.given, 1.0));
                  }),
                  wrong.message);
    }
    // A shape that Matrix(rows, cols) refuses is refused the same way, whatever the vector.
    EXPECT_EQ(messageOf<std::length_error>([] { Matrix(-1, 2, {}); }),
              "Matrix dimensions out of range.");
    EXPECT_EQ(messageOf<std::length_error>([] { Matrix(65536, 65536, {}); }),
              "Matrix dimensions out of range.");
}

TEST(MatrixCore, FlatIndexAddressing) {
    // On 2 x 3, (i, j) addresses flat index 3i + j whenever that lies inside the six elements.
    const Matrix m = positional(2, 3);
    const struct {
        int i, j;
        double expected;
    } inside[] = {{0, 0, 0.0}, {1, 2, 1002.0}, {0, 3, 1000.0}, {1, -1, 2.0}, {-1, 3, 0.0}};
    for (const auto& c : inside) {
        EXPECT_EQ(m.get(c.i, c.j), c.expected) << "(" << c.i << ", " << c.j << ")";
    }

    // Every bad index gives the same message, whether it lies past the end, before the start or
    // beyond the int range. The first two of the int-range cases wrap, in 32-bit arithmetic, to
    // the flat indices 2 and 1, inside the storage: only the wide computation refuses them.
    const struct {
        int i, j;
    } outside[] = {{2, 0},          {0, -1},          {0, 6},       {-1, 0},
                   {1431655766, 0}, {-1431655765, 0}, {INT_MAX, 3}, {INT_MIN, 0},
                   {INT_MIN, 3},    {INT_MIN, -1},    {1, INT_MAX}};
    const std::string message = "Matrix element index out of range.";
    for (const auto& c : outside) {
        SCOPED_TRACE("(" + std::to_string(c.i) + ", " + std::to_string(c.j) + ")");
        Matrix target = positional(2, 3);
        EXPECT_EQ(messageOf<std::out_of_range>([&] { (void)target.get(c.i, c.j); }), message);
        EXPECT_EQ(messageOf<std::out_of_range>([&] { target.set(c.i, c.j, -1.0); }), message);
        expectBitIdentical(target, m);
    }

    Matrix empty(0, 0);
    EXPECT_EQ(messageOf<std::out_of_range>([&] { (void)empty.get(0, 0); }), message);
    EXPECT_EQ(messageOf<std::out_of_range>([&] { empty.set(0, 0, 1.0); }), message);
}

TEST(MatrixCore, SetGetFillAndSharedNothing) {
    Matrix m(2, 3);
    const double values[] = {-0.0, std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::infinity(), 1e308, -7.25};
    for (double v : values) {
        m.set(1, 1, v);
        EXPECT_TRUE(sameBits(m.get(1, 1), v));
    }
    m.set(1, 1, 0.0);

    m.fill(7.5);
    EXPECT_EQ(m.numRows(), 2);
    EXPECT_EQ(m.numCols(), 3);
    for (double x : m.getData()) {
        EXPECT_EQ(x, 7.5);
    }

    Matrix copy(m);
    copy.set(0, 0, 1.0);
    m.set(1, 2, 2.0);
    EXPECT_EQ(m.get(0, 0), 7.5);
    EXPECT_EQ(copy.get(1, 2), 7.5);

    Matrix empty(0, 0);
    empty.fill(3.0);
    EXPECT_TRUE(empty.getData().empty());
}

TEST(MatrixCore, AssignmentTakesShapeAndElements) {
    Matrix target = positional(3, 3);
    const Matrix source = positional(2, 2);
    target = source;
    expectBitIdentical(target, source);

    Matrix self = positional(2, 3);
    Matrix& alias = self;
    self = alias;
    expectBitIdentical(self, positional(2, 3));
}

#ifdef __linux__
// Whether the kernel has the advice for transparent huge pages on the mapping that holds address
// ("hg" among the VmFlags of /proc/self/smaps).
bool adviseHugePagesAt(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto target = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    std::string line;
    while (std::getline(smaps, line)) {
        unsigned long long begin = 0;
        unsigned long long end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &begin, &end) == 2) {
            inside = begin <= target && target < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return (line + " ").find(" hg ") != std::string::npos;
        }
    }
    return false;
}

// A product's result of 2 MiB or more asks for huge pages before its first touch where this
// process has had a result as large before, unless DISTMATRIX_HUGE_PAGES=off: the first result of
// a new largest size takes small pages, since its memory is mostly new to the process. Storage
// made otherwise (the dimension constructor, a copy, an assignment that needs more storage, a
// transpose) never does, since its first touch could stall. In a fresh process, so that no
// earlier result has set the largest size.
TEST(MatrixCoreDeathTest, ProductResultsAloneAreAdvisedForHugePages) {
    if (!std::ifstream("/proc/self/smaps")) {
        GTEST_SKIP() << "no /proc/self/smaps to read the advice from";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool advice = distmatrix::settings::hugePages() == "on";
            const auto middle = [](const Matrix& m) {
                return m.getData().data() + m.getData().size() / 2;
            };
            const Matrix large(1024, 1024);  // 8 MiB
            Matrix assigned(1, 1);
            assigned = large;
            const Matrix copy(large);
            // Results of 4 MiB or more, so that the middle element lies on a whole 2 MiB page of
            // the storage wherever the allocator puts it.
            const Matrix left(512, 64);
            const Matrix right(64, 1024);
            const Matrix wide(64, 1536);
            const bool built =
                adviseHugePagesAt(middle(large)) || adviseHugePagesAt(middle(assigned)) ||
                adviseHugePagesAt(middle(copy)) || adviseHugePagesAt(middle(large.transpose()));
            const Matrix first = left * wide;     // 6 MiB, the largest result so far
            const Matrix second = left * wide;    // as large again
            const Matrix smaller = left * right;  // 4 MiB
            const Matrix larger = large * large;  // 8 MiB, larger than any before
            std::exit((built ? 1 : 0) | (adviseHugePagesAt(middle(first)) ? 2 : 0) |
                      (adviseHugePagesAt(middle(second)) != advice ? 4 : 0) |
                      (adviseHugePagesAt(middle(smaller)) != advice ? 8 : 0) |
                      (adviseHugePagesAt(middle(larger)) ? 16 : 0));
        },
        testing::ExitedWithCode(0), "");
}

// DISTMATRIX_HUGE_PAGES is on, off, or refused by every product with elements. Read once per
// process, so each case runs in a fresh one.
TEST(MatrixCoreDeathTest, TheHugePageSettingIsOnOrOffOrRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("DISTMATRIX_HUGE_PAGES", "sometimes", 1);
            int refused = 0;
            for (int attempt = 0; attempt < 2; ++attempt) {
                try {
                    const Matrix product = Matrix(2, 2) * Matrix(2, 2);
                } catch (const std::invalid_argument& error) {
                    std::fprintf(stderr, "%s\n", error.what());
                    ++refused;
                }
            }
            std::exit(refused);
        },
        testing::ExitedWithCode(2),
        "DISTMATRIX_HUGE_PAGES=sometimes: unknown huge-page setting \"sometimes\" \\(the "
        "huge-page settings are on, off\\)");
    EXPECT_EXIT(
        {
            setenv("DISTMATRIX_HUGE_PAGES", "off", 1);
            const Matrix product = Matrix(512, 64) * Matrix(64, 1024);
            std::exit(
                adviseHugePagesAt(product.getData().data() + product.getData().size() / 2) ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}
#endif

TEST(MatrixCore, MovingTakesTheStorageAndLeavesTheEmptyMatrix) {
    // The storage itself changes hands (the same element address), and the source is 0 x 0.
    Matrix source = positional(3, 4);
    const double* storage = source.getData().data();
    Matrix constructed(std::move(source));
    EXPECT_EQ(constructed.getData().data(), storage);
    expectBitIdentical(constructed, positional(3, 4));
    EXPECT_EQ(source.numRows(), 0);  // NOLINT(bugprone-use-after-move): the moved-from state
    EXPECT_EQ(source.numCols(), 0);
    EXPECT_TRUE(source.getData().empty());

    Matrix assigned = positional(2, 2);
    assigned = std::move(constructed);
    EXPECT_EQ(assigned.getData().data(), storage);
    expectBitIdentical(assigned, positional(3, 4));
    EXPECT_EQ(constructed.numRows(), 0);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(constructed.numCols(), 0);
    EXPECT_TRUE(constructed.getData().empty());
    // The moved-from matrix is an ordinary empty matrix: it takes a new shape by assignment.
    constructed = positional(1, 2);
    expectBitIdentical(constructed, positional(1, 2));

    Matrix& alias = assigned;
    assigned = std::move(alias);
    expectBitIdentical(assigned, positional(3, 4));
}

TEST(MatrixCore, Transpose) {
    const struct {
        int rows, cols;
    } shapes[] = {{0, 0}, {0, 5}, {1, 4}, {4, 1}, {3, 3}, {2, 7}, {7, 2}};
    for (const auto& shape : shapes) {
        const Matrix m = positional(shape.rows, shape.cols);
        const Matrix t = m.transpose();
        ASSERT_EQ(t.numRows(), shape.cols);
        ASSERT_EQ(t.numCols(), shape.rows);
        for (int i = 0; i < shape.rows; ++i) {
            for (int j = 0; j < shape.cols; ++j) {
                EXPECT_EQ(t.get(j, i), m.get(i, j));
            }
        }
    }
}

TEST(MatrixCore, ProductValues) {
    const Matrix a = fromRows({{1, 2, 3}, {4, 5, 6}});
    const Matrix b = fromRows({{7, 8}, {9, 10}, {11, 12}});
    expectBitIdentical(a * b, fromRows({{58, 64}, {139, 154}}));

    // The sum starts at 0.0 and takes k in ascending order: 1 + 1e16 rounds to 1e16.
    const Matrix row = fromRows({{1, 1e16, -1e16}});
    const Matrix ones = fromRows({{1}, {1}, {1}});
    EXPECT_TRUE(sameBits((row * ones).get(0, 0), 0.0));

    // Both operands the same object.
    const Matrix square = positional(4, 4);
    expectBitIdentical(square * square, referenceProduct(square, square));
}

TEST(MatrixCore, ProductOfEmptyShapes) {
    const Matrix noRows = Matrix(0, 3) * Matrix(3, 2);
    EXPECT_EQ(noRows.numRows(), 0);
    EXPECT_EQ(noRows.numCols(), 2);

    // Every sum runs over no terms and stays +0.0.
    expectBitIdentical(Matrix(2, 0) * Matrix(0, 3), Matrix(2, 3));
}

TEST(MatrixCore, ProductMatchesTheDefiningLoopOnOddInnerLengths) {
    // Inner lengths that are not multiples of the vector width catch contracted (fused) sums,
    // which the power-of-two sizes miss. Values with many significant bits make every rounding
    // count.
    const int inner[] = {1, 3, 5, 7, 13, 31, 33};
    for (int k : inner) {
        Matrix a(5, k);
        Matrix b(k, 6);
        for (int i = 0; i < 5; ++i) {
            for (int p = 0; p < k; ++p) {
                a.set(i, p, std::sin(1.0 + i * k + p) / 3.0);
            }
        }
        for (int p = 0; p < k; ++p) {
            for (int j = 0; j < 6; ++j) {
                b.set(p, j, std::cos(2.0 + p * 6 + j) * 7.0);
            }
        }
        expectBitIdentical(a * b, referenceProduct(a, b));
    }
}

// The steps of the dense entry on this process's kernel (ctest runs this once more on the
// portable one): a packed block of a and panel of b, their tiles computed range by range in the
// documented order, from +0.0 over a first inner range and accumulating over the rest, give the
// defining loop's bits in every tile that the lower-triangle offset keeps and leave the others
// alone, as dense::multiply does. Three rows and thirteen columns past whole tiles make edge
// tiles both ways (a narrow kernel's width on the AVX-512 kernel).
TEST(MatrixCore, ProductStepsComputeTheEntrysTiles) {
    const dense::Tile tile = dense::tile();
    const int mr = tile.rows, nr = tile.cols;
    const int rows = 2 * mr + 3, cols = 2 * nr + 13, depth = 37, split = 20, ldc = cols + 3;
    const int down = (rows + mr - 1) / mr, across = (cols + nr - 1) / nr;
    const int count = dense::tileCount(rows, cols);
    ASSERT_EQ(count, down * across);
    // Where tile t starts, in the order that tile() names.
    const auto origin = [&](int t) {
        return tile.order == dense::TileOrder::StripByStrip
                   ? std::pair<int, int>{t / across * mr, t % across * nr}
                   : std::pair<int, int>{t % down * mr, t / down * nr};
    };
    std::mt19937 gen(11);
    const Matrix a = randomMatrix(rows, depth, gen);
    const Matrix b = randomMatrix(depth, cols, gen);
    const Matrix bt = b.transpose();
    const Matrix expected = referenceProduct(a, b);
    const double untouched = payloadNaN(0x777, false);
    // 64-byte aligned packed blocks, as the steps require.
    std::vector<double> storage(dense::packedASize(rows, depth) + dense::packedBSize(depth, cols) +
                                8);
    const auto misalignment = reinterpret_cast<std::uintptr_t>(storage.data()) % 64 / 8;
    double* const packedA = storage.data() + (8 - misalignment) % 8;
    double* const packedB = packedA + dense::packedASize(rows, depth);

    const long long offsets[] = {dense::everyTile, 0, -mr - 1, nr + 5};
    for (const long long lowerOffset : offsets) {
        SCOPED_TRACE("lower offset " + std::to_string(lowerOffset));
        const auto kept = [&](int t) {
            const auto [i0, j0] = origin(t);
            return j0 <= std::min(mr, rows - i0) - 1 + i0 + lowerOffset;
        };
        const auto tileOf = [&](int i, int j) {
            for (int t = 0; t < count; ++t) {
                const auto [i0, j0] = origin(t);
                if (i0 <= i && i < i0 + mr && j0 <= j && j < j0 + nr) {
                    return t;
                }
            }
            return -1;
        };
        std::vector<double> c(static_cast<std::size_t>(rows) * ldc, untouched);
        const struct {
            int k0, k1;
            dense::Start start;
        } inner[] = {{0, split, dense::Start::Zero}, {split, depth, dense::Start::Accumulate}};
        for (const auto& range : inner) {
            // b read through the strides of its transpose, as the distributed product reads it.
            dense::packA(rows, range.k1 - range.k0, a.getData().data() + range.k0, depth, packedA);
            dense::packB(range.k1 - range.k0, cols, bt.getData().data() + range.k0, 1, depth,
                         packedB);
            int done = 0;
            for (const int last : {1, count / 2, count}) {
                dense::computeTiles(range.k1 - range.k0, rows, cols, packedA, packedB, c.data(),
                                    ldc, range.start, done, last, lowerOffset);
                done = last;
                if (range.start != dense::Start::Zero) {
                    continue;
                }
                // So far exactly the kept tiles numbered below last hold something.
                for (int i = 0; i < rows; ++i) {
                    for (int j = 0; j < cols; ++j) {
                        const int t = tileOf(i, j);
                        ASSERT_EQ(!sameBits(c[i * ldc + j], untouched), t < last && kept(t))
                            << "(" << i << ", " << j << ") in tile " << t << " after " << last;
                    }
                }
            }
        }
        std::vector<double> entry(c.size(), untouched);
        dense::multiply(rows, cols, depth, a.getData().data(), depth, b.getData().data(), cols, 1,
                        entry.data(), ldc, dense::Start::Zero, lowerOffset);
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < ldc; ++j) {
                const double want = j < cols && kept(tileOf(i, j)) ? expected.get(i, j) : untouched;
                EXPECT_TRUE(sameBits(c[i * ldc + j], want))
                    << "steps at (" << i << ", " << j << ")";
                EXPECT_TRUE(sameBits(entry[i * ldc + j], want))
                    << "entry at (" << i << ", " << j << ")";
            }
        }
    }
}

// Rows [first, last) of a Gram product's lower triangle (ctest runs this once more on the
// portable kernel): where the kernel packs the operand once and reads both sides from it, the same
// tiles with the same bits as the ordinary product with the lower-triangle offset, the other
// elements untouched. Three inner blocks, more rows than a row block, edges of every width past
// whole strips and slivers, a first row inside a strip (the ordinary way), NaNs with payloads,
// infinities and signed zeros.
TEST(MatrixCore, GramRowsMatchTheProductWithTheLowerOffset) {
    const int depths[] = {1, 37, 2 * dense::blockDepth() + 5};
    const struct {
        int first, last;
    } ranges[] = {{0, 1}, {0, 7}, {0, 31}, {8, 40}, {16, 41}, {3, 29}, {0, 530}, {512, 530}};
    const double inf = std::numeric_limits<double>::infinity();
    const double specials[] = {
        payloadNaN(0x1234, false), payloadNaN(0x5678, true), inf, -inf, 0.0, -0.0};
    const double untouched = payloadNaN(0x777, false);
    std::mt19937 gen(13);
    for (const int depth : depths) {
        Matrix x = randomMatrix(530, depth, gen);
        sprinkle(x, specials, std::size(specials), 0.01, gen);
        for (const auto& range : ranges) {
            SCOPED_TRACE("rows " + std::to_string(range.first) + " to " +
                         std::to_string(range.last) + ", depth " + std::to_string(depth));
            const int rows = range.last - range.first, ldc = range.last + 5;
            std::vector<double> gram(static_cast<std::size_t>(rows) * ldc, untouched);
            std::vector<double> product(gram.size(), untouched);
            const double* const data = x.getData().data();
            dense::gramRows(range.first, range.last, depth, data, depth, gram.data(), ldc);
            dense::multiply(rows, range.last, depth, data + range.first * depth, depth, data, 1,
                            depth, product.data(), ldc, dense::Start::Zero, range.first);
            // The triangle has the product's bits; past column last nothing is written. Above
            // the diagonal, tiles across it may hold more or fewer elements than the product's.
            int differing = 0;
            int writtenPastTheEnd = 0;
            for (int i = 0; i < rows; ++i) {
                for (int j = 0; j < ldc; ++j) {
                    const std::size_t e = static_cast<std::size_t>(i) * ldc + j;
                    if (j <= range.first + i) {
                        differing += sameBits(gram[e], product[e]) ? 0 : 1;
                    } else if (j >= range.last) {
                        writtenPastTheEnd += sameBits(gram[e], untouched) ? 0 : 1;
                    }
                }
            }
            EXPECT_EQ(differing, 0);
            EXPECT_EQ(writtenPastTheEnd, 0);
            // The diagonal is always computed.
            for (int i = 0; i < rows; ++i) {
                EXPECT_FALSE(sameBits(gram[i * ldc + range.first + i], untouched)) << i;
            }
        }
    }
}

// Packing a block of a and a panel of b in parts of their inner range, the parts in any order
// (ctest runs this once more on the portable kernel), makes exactly the bytes of packing each
// whole: edge rows and a narrow rightmost sliver included, parts of one index and of none.
TEST(MatrixCore, ProductPackingInPartsMakesTheWholePacking) {
    const dense::Tile tile = dense::tile();
    const int rows = 2 * tile.rows + 3, cols = 2 * tile.cols + 13, depth = 37;
    std::mt19937 gen(12);
    const Matrix a = randomMatrix(rows, depth, gen);
    const Matrix bt = randomMatrix(cols, depth, gen);
    const double* const aData = a.getData().data();
    const double* const btData = bt.getData().data();
    const std::size_t sizeA = dense::packedASize(rows, depth);
    const std::size_t sizeB = dense::packedBSize(depth, cols);
    // 64-byte aligned: the whole packings, then the parts' packings.
    std::vector<double> storage(2 * (sizeA + sizeB) + 8, payloadNaN(0x55, false));
    const auto misalignment = reinterpret_cast<std::uintptr_t>(storage.data()) % 64 / 8;
    double* const wholeA = storage.data() + (8 - misalignment) % 8;
    double* const wholeB = wholeA + sizeA;
    double* const partsA = wholeB + sizeB;
    double* const partsB = partsA + sizeA;
    dense::packA(rows, depth, aData, depth, wholeA);
    dense::packB(depth, cols, btData, 1, depth, wholeB);
    const std::pair<int, int> parts[] = {{20, 37}, {0, 1}, {5, 5}, {1, 20}};
    for (const auto& [first, last] : parts) {
        dense::packAPart(rows, depth, first, last - first, aData + first, depth, partsA);
        dense::packBPart(depth, first, last - first, cols, btData + first, 1, depth, partsB);
    }
    EXPECT_EQ(std::memcmp(partsA, wholeA, sizeA * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(partsB, wholeB, sizeB * sizeof(double)), 0);
}

TEST(MatrixCore, DeletionThroughTheInterface) {
    std::unique_ptr<AbstractMatrix> m(new Matrix(positional(3, 3)));
    EXPECT_EQ(m->get(2, 2), 2002.0);
    m.reset();  // runs Matrix's destructor; a leak checker sees the element vector released
}

TEST(MatrixCoreDeathTest, ProductOfMismatchedShapesStops) {
    const Matrix a(2, 3);
    const Matrix b(2, 3);
    EXPECT_DEATH(a * b, "cols == other.rows");
}

// A matrix whose element read is overridden: it logs each read and returns the stored value plus
// one half, so a caller that reads through the interface sees different values from one that reads
// the storage.
class LoggingMatrix : public Matrix {
public:
    LoggingMatrix(const Matrix& source, std::vector<std::string>& events)
        : Matrix(source), log(events) {}
    double get(int i, int j) const override {
        log.push_back("get(" + std::to_string(i) + "," + std::to_string(j) + ")");
        return Matrix::get(i, j) + 0.5;
    }

private:
    std::vector<std::string>& log;
};

TEST(MatrixArithmetic, SumDifferenceAndScaling) {
    const Matrix a = fromRows({{1, 2}, {3, 4}});
    const Matrix b = fromRows({{10, 20}, {30, 40}});
    expectBitIdentical(a + b, fromRows({{11, 22}, {33, 44}}));
    // This matrix minus other, not the other way round.
    expectBitIdentical(fromRows({{5, 1}}) - fromRows({{3, 4}}), fromRows({{2, -3}}));
    const Matrix signs = fromRows({{1, -2}, {3, 4}});
    expectBitIdentical(signs * 2.0, fromRows({{2, -4}, {6, 8}}));
    // The operands are unchanged.
    expectBitIdentical(a, fromRows({{1, 2}, {3, 4}}));
    expectBitIdentical(b, fromRows({{10, 20}, {30, 40}}));
    expectBitIdentical(signs, fromRows({{1, -2}, {3, 4}}));

    // IEEE arithmetic element by element, signed zeros and special values included.
    const double inf = std::numeric_limits<double>::infinity();
    const Matrix x = fromRows({{-0.0, inf, 1e308}});
    const Matrix y = fromRows({{-0.0, -inf, 1e308}});
    const Matrix sum = x + y;
    EXPECT_TRUE(sameBits(sum.get(0, 0), -0.0));
    EXPECT_TRUE(std::isnan(sum.get(0, 1)));
    EXPECT_EQ(sum.get(0, 2), inf);
    EXPECT_TRUE(sameBits((x - x).get(0, 0), 0.0));
    EXPECT_TRUE(sameBits((fromRows({{3.0}}) * -0.0).get(0, 0), -0.0));

    // Shapes without elements keep their shape.
    const struct { int rows, cols; } empties[] = {{0, 0}, {0, 3}, {3, 0}};
    for (const auto& shape : empties) {
        const Matrix e(shape.rows, shape.cols);
        for (const Matrix& r : {e + e, e - e, e * 3.0}) {
            EXPECT_EQ(r.numRows(), shape.rows);
            EXPECT_EQ(r.numCols(), shape.cols);
            EXPECT_TRUE(r.getData().empty());
        }
    }
}

TEST(MatrixArithmetic, ApplyCallsTheFunctionOncePerElementInRowMajorOrder) {
    expectBitIdentical(fromRows({{1, 2}, {3, 4}}).apply([](double x) { return x * x; }),
                       fromRows({{1, 4}, {9, 16}}));

    std::vector<double> seen;
    const Matrix source = fromRows({{1, 2}, {3, 4}});
    source.apply([&seen](double x) {
        seen.push_back(x);
        return 0.0;
    });
    EXPECT_EQ(seen, (std::vector<double>{1, 2, 3, 4}));

    // Elements are read through the interface, each just before the call for it.
    std::vector<std::string> log;
    const LoggingMatrix logged(positional(2, 3), log);
    const Matrix mapped = logged.apply([&log](double x) {
        log.push_back("g(" + std::to_string(x) + ")");
        return -x;
    });
    const std::vector<std::string> expected = {
        "get(0,0)", "g(0.500000)",    "get(0,1)", "g(1.500000)",    "get(0,2)", "g(2.500000)",
        "get(1,0)", "g(1000.500000)", "get(1,1)", "g(1001.500000)", "get(1,2)", "g(1002.500000)"};
    EXPECT_EQ(log, expected);
    expectBitIdentical(mapped,
                       positional(2, 3) * -1.0 - fromRows({{0.5, 0.5, 0.5}, {0.5, 0.5, 0.5}}));
}

TEST(MatrixArithmetic, ApplyErrors) {
    const std::function<double(double)> empty;
    for (const Matrix& m : {Matrix(0, 0), Matrix(0, 4), Matrix(4, 0)}) {
        const Matrix r = m.apply(empty);
        EXPECT_EQ(r.numRows(), m.numRows());
        EXPECT_EQ(r.numCols(), m.numCols());
    }
    EXPECT_THROW(Matrix(1, 1).apply(empty), std::bad_function_call);

    // An exception of the function passes out unchanged and leaves the source as it was.
    const Matrix source = positional(3, 3);
    int calls = 0;
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  source.apply([&calls](double x) {
                      if (++calls == 5) {
                          throw std::runtime_error("fifth element");
                      }
                      return x + 1.0;
                  });
              }),
              "fifth element");
    EXPECT_EQ(calls, 5);
    expectBitIdentical(source, positional(3, 3));
}

TEST(MatrixArithmetic, SubMul) {
    Matrix m = fromRows({{4, 6}});
    m.sub_mul(0.5, fromRows({{2, 2}}));
    expectBitIdentical(m, fromRows({{3, 5}}));

    // The matrix itself as b: the temporaries are separate, so every element becomes x - x * 1.
    Matrix self = positional(3, 4);
    self.sub_mul(1.0, self);
    expectBitIdentical(self, Matrix(3, 4));

    // b * s is rounded before the subtraction: with b = s = 1 + 2^-30, b * s rounds to 1 + 2^-29,
    // so x = 1 + 2^-29 gives +0.0 (a fused multiply-subtract would give -2^-60).
    const double s = 1.0 + std::ldexp(1.0, -30);
    Matrix rounded = fromRows({{1.0 + std::ldexp(1.0, -29)}});
    rounded.sub_mul(s, fromRows({{s}}));
    EXPECT_TRUE(sameBits(rounded.get(0, 0), 0.0)) << rounded.get(0, 0);

    Matrix empty(0, 3);
    empty.sub_mul(2.0, Matrix(0, 3));
    EXPECT_EQ(empty.numRows(), 0);
    EXPECT_EQ(empty.numCols(), 3);
}

TEST(MatrixArithmeticDeathTest, ShapeMismatchStops) {
    // Equal element counts are not enough: rows and columns must each match.
    const Matrix a(2, 3);
    const Matrix b(3, 2);
    EXPECT_DEATH(a + b, "operator\\+.*rows == other.rows && cols == other.cols");
    EXPECT_DEATH(a - b, "operator-.*rows == other.rows && cols == other.cols");
    // sub_mul's only check is the difference's, and the report names it.
    Matrix target(2, 3);
    EXPECT_DEATH(target.sub_mul(1.0, b), "operator-.*rows == other.rows && cols == other.cols");
}

// The blocked product against the defining loop, once per kernel: each kernel runs with the block
// sizes it gets on this machine, on shapes just around each of them, and with tiny blocks that
// turn the shapes below into many inner blocks, row blocks, column panels and edge tiles. Inner
// lengths are often not multiples of a vector width.

// Element by element bit for bit, NaNs included: every kernel keeps the defining loop's order of
// operands, and x86 and AArch64 return the first NaN operand. Elsewhere which NaN comes out is
// the processor's choice, and any NaN matches any NaN.
void expectSameProduct(const Matrix& got, const Matrix& expected) {
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
    expectBitIdentical(got, expected);
#else
    ASSERT_EQ(got.numRows(), expected.numRows());
    ASSERT_EQ(got.numCols(), expected.numCols());
    for (int i = 0; i < got.numRows(); ++i) {
        for (int j = 0; j < got.numCols(); ++j) {
            const double x = got.get(i, j);
            const double y = expected.get(i, j);
            EXPECT_TRUE(sameBits(x, y) || (std::isnan(x) && std::isnan(y)))
                << "element (" << i << ", " << j << "): " << x << " instead of " << y;
        }
    }
#endif
}

struct ProductShape {
    int rows, inner, cols;
};

std::string describe(const ProductShape& shape, const productkernels::Blocking& blocking) {
    return std::to_string(shape.rows) + "x" + std::to_string(shape.inner) + " times " +
           std::to_string(shape.inner) + "x" + std::to_string(shape.cols) + ", blocks " +
           std::to_string(blocking.blockRows) + " x " + std::to_string(blocking.blockDepth) +
           " x " + std::to_string(blocking.blockCols);
}

// The product of a and b on one kernel and blocking; with transposedB the kernel reads b from
// the storage of its transpose, as the distributed product A·Bᵀ does.
Matrix kernelProduct(const std::string& kernel, const productkernels::Blocking& blocking,
                     const Matrix& a, const Matrix& b, bool transposedB = false) {
    const Matrix bt = b.transpose();
    const int m = a.numRows(), depth = a.numCols(), n = b.numCols();
    std::vector<double> c(static_cast<std::size_t>(m) * n, -1.0);
    if (transposedB) {
        productkernels::multiply(kernel, blocking, m, n, depth, a.getData().data(), depth,
                                 bt.getData().data(), 1, depth, c.data());
    } else {
        productkernels::multiply(kernel, blocking, m, n, depth, a.getData().data(), depth,
                                 b.getData().data(), n, 1, c.data());
    }
    Matrix result(m, n);
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            result.set(i, j, c[static_cast<std::size_t>(i) * n + j]);
        }
    }
    return result;
}

// The machine's blocking of the kernel and a tiny one: two tiles of rows, five inner indices and
// two tiles of columns per block.
std::vector<productkernels::Blocking> blockingsOf(const std::string& kernel) {
    const productkernels::Blocking machine = productkernels::blocking(kernel);
    productkernels::Blocking tiny = machine;
    tiny.blockRows = 2 * machine.tileRows;
    tiny.blockDepth = 5;
    tiny.blockCols = 2 * machine.tileCols;
    return {machine, tiny};
}

class MatrixProductKernel : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        const std::string missing = productkernels::missingFeature(GetParam());
        if (!missing.empty()) {
            GTEST_SKIP() << "kernel " << GetParam() << " skipped: this processor lacks " << missing;
        }
    }
};

TEST_P(MatrixProductKernel, ShapesAroundEveryBlockSizeMatchTheDefiningLoop) {
    std::mt19937 gen(20261221);
    const productkernels::Blocking machine = productkernels::blocking(GetParam());
    const int mr = machine.tileRows, nr = machine.tileCols;
    const int mc = machine.blockRows, kc = machine.blockDepth, nc = machine.blockCols;
    // On and around the tile, each block size and the edges between them.
    std::vector<ProductShape> shapes = {
        {0, 0, 0},           {0, 5, 3},           {4, 0, 6},
        {3, 5, 0},           {1, 1, 1},           {1, 37, 1},
        {37, 1, 41},         {1, 300, 9},         {300, 1, 1},
        {37, 91, 53},        {mr, 8, nr},         {mr - 1, 7, nr - 1},
        {mr + 1, 9, nr + 1}, {mc, 4, 2 * nr},     {mc + 1, 31, nr},
        {mc - 1, kc + 1, 3}, {5, kc, nr + 3},     {7, 2 * kc + 3, 9},
        {3, 3, nc},          {mr + 1, 3, nc + 1}, {2, kc + 1, nc + nr + 1}};
    // Right edges of 8 and 16 columns, which some kernels run in narrower tiles.
    shapes.insert(shapes.end(),
                  {{mr, 11, nr + 8}, {2 * mr + 3, 13, 2 * nr + 16}, {3 * mr, 2 * kc + 1, nr + 8}});
    // Random shapes up to a few tiles in each direction.
    std::uniform_int_distribution<int> extent(0, 70);
    for (int trial = 0; trial < 40; ++trial) {
        shapes.push_back({extent(gen), extent(gen), extent(gen)});
    }
    for (const productkernels::Blocking& blocking : blockingsOf(GetParam())) {
        int count = 0;
        for (const ProductShape& shape : shapes) {
            const Matrix a = randomMatrix(shape.rows, shape.inner, gen);
            const Matrix b = randomMatrix(shape.inner, shape.cols, gen);
            SCOPED_TRACE(describe(shape, blocking));
            // Every other shape reads b through the strides of its transpose.
            expectBitIdentical(kernelProduct(GetParam(), blocking, a, b, ++count % 2 == 0),
                               referenceProduct(a, b));
        }
    }
}

TEST_P(MatrixProductKernel, SpecialValuesMatchTheDefiningLoop) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double tiny = std::numeric_limits<double>::denorm_min();
    // NaNs with payloads of either sign and infinities (0 * inf is NaN, inf - inf is NaN), signed
    // zeros, subnormals and their products that underflow, magnitudes whose products overflow, and
    // cancellation.
    const double specials[] = {nan,
                               payloadNaN(0x1234, false),
                               payloadNaN(0x5678, true),
                               inf,
                               -inf,
                               0.0,
                               -0.0,
                               tiny,
                               -3 * tiny,
                               1e-310,
                               1e308,
                               -1e308,
                               1e16,
                               -1e16,
                               1.0,
                               -1.0,
                               0.1,
                               1e-200};
    std::mt19937 gen(7);
    const ProductShape shapes[] = {{13, 37, 11}, {7, 300, 9}, {50, 5, 17}, {1, 3, 1}, {17, 9, 49}};
    for (const productkernels::Blocking& blocking : blockingsOf(GetParam())) {
        for (const ProductShape& shape : shapes) {
            Matrix a = randomMatrix(shape.rows, shape.inner, gen);
            Matrix b = randomMatrix(shape.inner, shape.cols, gen);
            sprinkle(a, specials, std::size(specials), 0.08, gen);
            sprinkle(b, specials, std::size(specials), 0.08, gen);
            SCOPED_TRACE(describe(shape, blocking));
            expectSameProduct(kernelProduct(GetParam(), blocking, a, b), referenceProduct(a, b));
        }

        // 1 + 1e16 rounds to 1e16, so each sum of [1, 1e16, -1e16] times ones is 0, in full
        // register tiles and in edge tiles alike, also when the three terms fall in different
        // inner blocks.
        Matrix rows(13, 3);
        for (int i = 0; i < 13; ++i) {
            rows.set(i, 0, 1.0);
            rows.set(i, 1, 1e16);
            rows.set(i, 2, -1e16);
        }
        Matrix ones(3, 29);
        ones.fill(1.0);
        productkernels::Blocking oneDeep = blocking;
        oneDeep.blockDepth = 1;
        expectBitIdentical(kernelProduct(GetParam(), blocking, rows, ones), Matrix(13, 29));
        expectBitIdentical(kernelProduct(GetParam(), oneDeep, rows, ones), Matrix(13, 29));

        // Products of -0.0 are -0.0, but every sum starts at +0.0, and +0.0 + -0.0 is +0.0.
        Matrix negativeZeros(9, 5);
        negativeZeros.fill(-0.0);
        Matrix positive(5, 27);
        positive.fill(2.0);
        expectBitIdentical(kernelProduct(GetParam(), blocking, negativeZeros, positive),
                           Matrix(9, 27));
    }
}

// Which NaN comes out when NaNs meet: the running sum's before the product's, and a(i, k)'s before
// b(k, j)'s, as the defining loop orders them. Each case is one sum of two terms, a = [a0, a1] and
// b = [b0; b1], repeated over full and edge tiles, with the terms in one inner block or in two.
TEST_P(MatrixProductKernel, NanPayloadsFollowTheDefiningLoopsOrder) {
    const double inf = std::numeric_limits<double>::infinity();
    const double p = payloadNaN(0x1234, false);
    const double q = payloadNaN(0x5678, true);
    // The NaN that 0 * inf makes on this processor, from operands that the compiler cannot fold
    // (its own folding may make another NaN).
    const volatile double zero = 0.0;
    const double made = definedProduct(zero, inf);
    const struct {
        double a0, a1, b0, b1, expected;
    } cases[] = {
        {p, 0.0, 1.0, inf, p},     // the sum's NaN p, then the product's NaN from 0 * inf
        {p, 1.0, q, 1.0, p},       // a's NaN before b's in one product
        {q, 1.0, p, 1.0, q},       // the same with the signs swapped
        {1.0, p, q, 1.0, q},       // the sum's NaN q before the product's p
        {0.0, p, inf, 1.0, made},  // the sum's NaN from 0 * inf before the product's p
        {1.0, 2.0, q, p, q},       // b's NaNs alone: the first product's
    };
    const productkernels::Blocking blocking = productkernels::blocking(GetParam());
    productkernels::Blocking oneDeep = blocking;
    oneDeep.blockDepth = 1;
    const int rows = 2 * blocking.tileRows + 1;
    const int cols = 2 * blocking.tileCols + 1;
    for (const auto& c : cases) {
        Matrix a(rows, 2);
        Matrix b(2, cols);
        for (int i = 0; i < rows; ++i) {
            a.set(i, 0, c.a0);
            a.set(i, 1, c.a1);
        }
        for (int j = 0; j < cols; ++j) {
            b.set(0, j, c.b0);
            b.set(1, j, c.b1);
        }
        Matrix expected(rows, cols);
        expected.fill(c.expected);
        SCOPED_TRACE(std::to_string(&c - cases));
        expectSameProduct(referenceProduct(a, b), expected);
        expectSameProduct(kernelProduct(GetParam(), blocking, a, b), expected);
        expectSameProduct(kernelProduct(GetParam(), oneDeep, a, b, true), expected);
    }
}

// A sum continued over a later range of k gives the bits of one product over the whole range: a
// product over [0, k1) (or +0.0 everywhere for k1 = 0), then continued products over [k1, k2) and
// [k2, depth), into a tile of a wider matrix whose other elements stay untouched. Split points
// around every inner block boundary, edge tiles, values whose sums round, NaNs, infinities and
// -0.0 terms, and b read both ways.
TEST_P(MatrixProductKernel, ContinuedSumsMatchOneProduct) {
    const double nan = payloadNaN(0x2468, true);
    const double inf = std::numeric_limits<double>::infinity();
    const double specials[] = {nan, inf, -inf, -0.0, 0.0, 1e16, -1e16, 1e308};
    std::mt19937 gen(20261222);
    for (const productkernels::Blocking& blocking : blockingsOf(GetParam())) {
        const int mr = blocking.tileRows, nr = blocking.tileCols, kc = blocking.blockDepth;
        const ProductShape shapes[] = {
            {mr, 2 * kc + 3, nr}, {2 * mr + 1, kc + 2, 3 * nr - 1}, {1, 2 * kc, 1}, {7, 3, 13}};
        int count = 0;
        for (const ProductShape& shape : shapes) {
            Matrix a = randomMatrix(shape.rows, shape.inner, gen);
            Matrix b = randomMatrix(shape.inner, shape.cols, gen);
            sprinkle(a, specials, std::size(specials), 0.05, gen);
            sprinkle(b, specials, std::size(specials), 0.05, gen);
            const bool transposedB = ++count % 2 == 0;
            const Matrix whole = kernelProduct(GetParam(), blocking, a, b, transposedB);
            const Matrix bt = b.transpose();
            const int m = shape.rows, n = shape.cols, depth = shape.inner;
            const int ldc = n + 3;
            const auto bFrom = [&](int k) {
                return transposedB ? bt.getData().data() + k
                                   : b.getData().data() + static_cast<std::ptrdiff_t>(k) * n;
            };
            const int bRowStep = transposedB ? 1 : n;
            const int bColStep = transposedB ? depth : 1;
            const int splits[] = {0, 1, kc - 1, kc, kc + 1, depth - 1, depth};
            for (const int k1 : splits) {
                const int k2 = std::min(depth, k1 + kc);
                if (k1 < 0 || k1 > depth) {
                    continue;
                }
                // The first range through the product that starts from +0.0, into its place.
                std::vector<double> first(static_cast<std::size_t>(m) * n, -7.0);
                if (k1 > 0) {
                    productkernels::multiply(GetParam(), blocking, m, n, k1, a.getData().data(),
                                             depth, bFrom(0), bRowStep, bColStep, first.data());
                } else {
                    std::fill(first.begin(), first.end(), 0.0);
                }
                std::vector<double> c(static_cast<std::size_t>(m) * ldc, 5.0);
                for (int i = 0; i < m; ++i) {
                    std::copy(first.begin() + static_cast<std::ptrdiff_t>(i) * n,
                              first.begin() + static_cast<std::ptrdiff_t>(i + 1) * n,
                              c.begin() + static_cast<std::ptrdiff_t>(i) * ldc);
                }
                for (const auto& [from, to] :
                     {std::pair<int, int>{k1, k2}, {k2, k2}, {k2, depth}}) {
                    productkernels::multiplyAdd(GetParam(), blocking, m, n, to - from,
                                                a.getData().data() + from, depth, bFrom(from),
                                                bRowStep, bColStep, c.data(), ldc);
                }
                Matrix continued(m, n);
                for (int i = 0; i < m; ++i) {
                    for (int j = 0; j < ldc; ++j) {
                        const double x = c[static_cast<std::size_t>(i) * ldc + j];
                        if (j < n) {
                            continued.set(i, j, x);
                        } else {
                            EXPECT_EQ(x, 5.0) << "outside the tile at (" << i << ", " << j << ")";
                        }
                    }
                }
                SCOPED_TRACE(describe(shape, blocking) + ", split at " + std::to_string(k1) +
                             " and " + std::to_string(k2));
                expectSameProduct(continued, whole);
            }
        }
    }

    // A sum of no terms leaves the element as it is, NaN and -0.0 included.
    const productkernels::Blocking blocking = productkernels::blocking(GetParam());
    double c[] = {nan, -0.0, 3.0};
    const double a[] = {1.0};
    const double b[] = {1.0};
    productkernels::multiplyAdd(GetParam(), blocking, 1, 3, 0, a, 1, b, 1, 1, c, 3);
    EXPECT_TRUE(sameBits(c[0], nan));
    EXPECT_TRUE(sameBits(c[1], -0.0));
    EXPECT_EQ(c[2], 3.0);
}

// A blocking whose blocks are not whole tiles, or that belongs to another tile, is refused.
TEST_P(MatrixProductKernel, BlockingsThatDoNotFitTheTileAreRefused) {
    const productkernels::Blocking blocking = productkernels::blocking(GetParam());
    productkernels::Blocking ragged = blocking;
    ragged.blockRows = blocking.tileRows + 1;
    productkernels::Blocking empty = blocking;
    empty.blockDepth = 0;
    productkernels::Blocking otherTile = blocking;
    otherTile.tileCols = blocking.tileCols + 1;
    otherTile.blockCols = otherTile.tileCols;
    const std::string message =
        "productkernels: the blocking does not fit the register tile of the " + GetParam() +
        " kernel";
    double a[1] = {1.0}, b[1] = {2.0}, c[1] = {0.0};
    for (const productkernels::Blocking& bad : {ragged, empty, otherTile}) {
        EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                      productkernels::multiply(GetParam(), bad, 1, 1, 1, a, 1, b, 1, 1, c);
                  }),
                  message);
    }
    EXPECT_EQ(c[0], 0.0);
}

// Every kernel, and every form that a kernel takes on some processor, on any processor that has
// its instruction set.
INSTANTIATE_TEST_SUITE_P(, MatrixProductKernel, testing::ValuesIn(productkernels::forms()),
                         [](const testing::TestParamInfo<std::string>& param) {
                             std::string name = param.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The blocking of every kernel form from cache sizes as odd as machines report them: none at all,
// one byte each, sizes beyond any cache, sizes that are no power of two, no L3, an L3 of 32 MiB
// that one processor has to itself (what some virtual machines say) and one shared by a thousand.
// Every block is whole register tiles of the form's own tile, and each form that this processor
// runs gives the defining loop's bits with it on a shape that fits none of its blocks.
TEST(MatrixProductKernels, BlockingOfEveryFormAndCacheReportIsWholeTilesAndExact) {
    constexpr long most = std::numeric_limits<long>::max();
    const struct {
        const char* name;
        productkernels::CacheSizes caches;
    } reports[] = {
        {"none", {0, 0, 0, 0}},
        {"one byte each", {1, 1, 1, 1}},
        {"beyond any cache", {1L << 30, 1L << 30, 1L << 40, 1}},
        {"the largest long", {most, most, most, 1}},
        {"no powers of two", {40000, 700000, 30000000, 7}},
        {"no L3", {48L << 10, 1L << 20, 0, 0}},
        {"an L3 of its own", {32L << 10, 512L << 10, 32L << 20, 1}},
        {"a thousand sharers", {48L << 10, 1L << 20, 96L << 20, 1000}},
    };
    std::mt19937 gen(3);
    const Matrix a = randomMatrix(37, 91, gen);
    const Matrix b = randomMatrix(91, 53, gen);
    const Matrix expected = referenceProduct(a, b);
    for (const std::string& kernel : productkernels::forms()) {
        const productkernels::Blocking first =
            productkernels::blockingFor(kernel, reports[0].caches);
        for (const auto& report : reports) {
            const productkernels::Blocking blocking =
                productkernels::blockingFor(kernel, report.caches);
            SCOPED_TRACE(kernel + " with " + report.name);
            // The tile is the form's whatever the caches say.
            EXPECT_EQ(blocking.tileRows, first.tileRows);
            EXPECT_EQ(blocking.tileCols, first.tileCols);
            EXPECT_GT(blocking.tileRows, 0);
            EXPECT_GT(blocking.tileCols, 0);
            EXPECT_GE(blocking.blockRows, blocking.tileRows);
            EXPECT_EQ(blocking.blockRows % blocking.tileRows, 0);
            EXPECT_GE(blocking.blockDepth, 1);
            EXPECT_GE(blocking.blockCols, blocking.tileCols);
            EXPECT_EQ(blocking.blockCols % blocking.tileCols, 0);
            if (productkernels::missingFeature(kernel).empty()) {
                expectBitIdentical(kernelProduct(kernel, blocking, a, b), expected);
            }
        }
    }
    EXPECT_THROW(productkernels::blockingFor("avx3", reports[0].caches), std::invalid_argument);
}

// The cache sizes that /sys reports, where check_cache_sysfs.sh has put a report of its own in
// place of the machine's and names what it says in DISTMATRIX_TEST_CACHES: "L1 L2 L3 sharers" in
// bytes, "-" for what the report leaves to sysconf. Skipped, by name, elsewhere.
TEST(MatrixProductKernels, CacheSizesAreTheReportedOnes) {
    const char* expected = std::getenv("DISTMATRIX_TEST_CACHES");
    if (expected == nullptr || *expected == '\0') {
        GTEST_SKIP() << "runs under the faked caches of check_cache_sysfs.sh";
    }
    const productkernels::CacheSizes caches = productkernels::cacheSizes();
    const long reported[] = {caches.level1, caches.level2, caches.level3, caches.level3Sharers};
    std::istringstream fields(expected);
    for (const long value : reported) {
        std::string field;
        ASSERT_TRUE(fields >> field) << expected;
        if (field != "-") {
            EXPECT_EQ(value, std::stol(field));
        }
    }
}

// A kernel the processor lacks never runs: asking for one by name throws, naming it and the
// missing feature. Skipped, by name, where the processor has them all.
TEST(MatrixProductKernels, KernelsThisProcessorLacksAreRefused) {
    std::string lacking;
    for (const std::string& kernel : productkernels::names()) {
        const std::string missing = productkernels::missingFeature(kernel);
        if (missing.empty()) {
            continue;
        }
        lacking += " " + kernel;
        double a[1] = {1.0}, b[1] = {2.0}, c[1] = {0.0};
        const productkernels::Blocking blocking{1, 1, 1, 1, 1};
        EXPECT_EQ(messageOf<std::runtime_error>([&] {
                      productkernels::multiply(kernel, blocking, 1, 1, 1, a, 1, b, 1, 1, c);
                  }),
                  "productkernels: the " + kernel + " kernel needs " + missing +
                      ", which this processor lacks");
        EXPECT_THROW(productkernels::blocking(kernel), std::runtime_error);
    }
    if (lacking.empty()) {
        GTEST_SKIP() << "this processor runs every kernel";
    }
}

TEST(MatrixProductKernels, UnknownNamesAreRefused) {
    const std::string message =
        "productkernels: unknown product kernel \"avx3\" (the kernels are portable, avx2, avx512)";
    for (const std::function<void()>& call : std::vector<std::function<void()>>{
             [] { productkernels::missingFeature("avx3"); },
             [] { productkernels::blocking("avx3"); },
             [] {
                 double x[1] = {1.0};
                 productkernels::multiply("avx3", productkernels::Blocking{6, 8, 6, 1, 8}, 1, 1, 1,
                                          x, 1, x, 1, 1, x);
             }}) {
        EXPECT_EQ(messageOf<std::invalid_argument>(call), message);
    }
}

// The process's products run on the kernel that DISTMATRIX_KERNEL names (ctest runs this test
// once more with DISTMATRIX_KERNEL=portable), or else on the preferred one this processor has.
TEST(MatrixCore, ProductKernelFollowsTheEnvironment) {
    std::string expected = distmatrix::settings::kernel();
    if (expected.empty()) {
        for (const std::string& kernel : productkernels::names()) {
            if (productkernels::missingFeature(kernel).empty()) {
                expected = kernel;
            }
        }
    }
    const Matrix a = positional(3, 4);
    const Matrix product = a * a.transpose();
    EXPECT_EQ(Matrix::productKernel(), expected);
    const Matrix::ProductBlocking chosen = Matrix::productBlocking();
    const productkernels::Blocking machine = productkernels::blocking(expected);
    EXPECT_EQ(chosen.tileRows, machine.tileRows);
    EXPECT_EQ(chosen.tileCols, machine.tileCols);
    EXPECT_EQ(chosen.blockRows, machine.blockRows);
    EXPECT_EQ(chosen.blockDepth, machine.blockDepth);
    EXPECT_EQ(chosen.blockCols, machine.blockCols);
    expectBitIdentical(product, referenceProduct(a, a.transpose()));
}

// A name that is no kernel stops every product, and the first product is retried and refused
// again. The choice is made once per process, so the check runs in a fresh one: the threadsafe
// death test style runs the statement in a new execution of this binary.
TEST(MatrixCoreDeathTest, UnknownKernelInTheEnvironmentStopsEveryProduct) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("DISTMATRIX_KERNEL", "avx3", 1);
            int refused = 0;
            for (int attempt = 0; attempt < 2; ++attempt) {
                try {
                    const Matrix product = Matrix(2, 2) * Matrix(2, 2);
                } catch (const std::invalid_argument& error) {
                    std::fprintf(stderr, "%s\n", error.what());
                    ++refused;
                }
            }
            try {
                Matrix::productKernel();
            } catch (const std::invalid_argument&) {
                ++refused;
            }
            std::exit(refused);
        },
        testing::ExitedWithCode(3),
        "DISTMATRIX_KERNEL=avx3: unknown product kernel \"avx3\" \\(the kernels are portable, "
        "avx2, avx512\\)");
}

}  // namespace
