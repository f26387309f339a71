// The .npy files of the dense matrix: numpy's files load and save back, damaged files are refused
// with their fault, and a failed save leaves the earlier file as it was. And the offsets of a
// process's block in a file, which the distributed load and save use, on shapes of any size.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "matrix.h"
#include "npy_support.h"
#include "npyformat.h"

namespace {

// A fresh directory for this binary's files under the fixture directory.
std::string outputDir() {
    std::string dir = npyFixtureDir() + "/out-matrix";
    mkdir(dir.c_str(), 0777);
    return dir;
}

template <class Error>
std::string messageOf(const std::string& path) {
    try {
        Matrix::loadNpy(path);
    } catch (const Error& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("another exception: ") + e.what();
    }
    return "no exception";
}

}  // namespace

// Every file numpy wrote loads with its values bit for bit, and saves to a file that loads back
// the same; a 2-D C-order float64 file comes back byte for byte.
TEST(MatrixNpy, NumpyFilesRoundTrip) {
    const std::vector<NpyFixture> fixtures = npyFixtures();
    ASSERT_FALSE(fixtures.empty()) << "no manifest under DISTMATRIX_NPY_FIXTURES";
    const std::string out = outputDir();
    for (const NpyFixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        const std::string source = npyFixtureDir() + "/" + f.name + ".npy";
        const Matrix m = Matrix::loadNpy(source);
        ASSERT_EQ(m.numRows(), f.rows);
        ASSERT_EQ(m.numCols(), f.cols);
        expectFixtureValues(f, m);
        const std::string saved = out + "/" + f.name + ".npy";
        m.saveNpy(saved);
        if (f.sameBytes) {
            EXPECT_EQ(readBytes(saved), readBytes(source));
        }
        const Matrix back = Matrix::loadNpy(saved);
        EXPECT_TRUE(sameElements(back.getData(), m.getData()));
    }
}

TEST(MatrixNpy, DamagedFilesAreRefused) {
    const std::string out = outputDir();
    for (const DamagedNpy& d : damagedNpyFiles()) {
        SCOPED_TRACE(d.name);
        const std::string path = out + "/damaged.npy";
        writeBytes(path, d.bytes);
        EXPECT_EQ(messageOf<std::runtime_error>(path),
                  "Matrix::loadNpy: '" + path + "': " + d.fault);
    }
    const std::string missing = out + "/no-such-file.npy";
    EXPECT_EQ(messageOf<std::runtime_error>(missing),
              "Matrix::loadNpy: '" + missing + "': cannot open it: No such file or directory");
}

// The byte orders numpy takes but never writes: '=' and '|' are this machine's whatever the
// element size, and a one-byte type reads alike under any mark.
TEST(MatrixNpy, ByteOrderMarksAsNumpyTakesThem) {
    const std::string out = outputDir();
    const std::uint16_t u2 = 0x0102;
    const std::uint16_t one = 0x3C00;  // 1.0 as f2
    const std::string host2(reinterpret_cast<const char*>(&u2), 2);
    const std::string hostOne(reinterpret_cast<const char*>(&one), 2);
    const struct {
        const char* descr;
        std::string data;
        double first;
        double second;
    } cases[] = {
        {"=u2", host2 + host2, 258.0, 258.0},
        {"|u2", host2 + hostOne, 258.0, 15360.0},
        {"=f2", hostOne + host2, 1.0, 0x0102 * std::ldexp(1.0, -24)},
        {"|i2", std::string(2, '\xff') + host2, -1.0, 258.0},
        {"<i1", "\xff\x80", -1.0, -128.0},
        {">u1", "\x7f\x80", 127.0, 128.0},
        {"=b1", std::string("\x00\x01", 2), 0.0, 1.0},
        {">u4", std::string("\x00\x00\x01\x00\xff\xff\xff\xff", 8), 256.0, 4294967295.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.descr);
        const std::string path = out + "/marks.npy";
        writeBytes(path, npyBytes(std::string("{'descr': '") + c.descr +
                                      "', 'fortran_order': False, 'shape': (2,), }",
                                  c.data));
        const Matrix m = Matrix::loadNpy(path);
        ASSERT_EQ(m.numRows(), 2);
        EXPECT_TRUE(sameBits(m.get(0, 0), c.first)) << m.get(0, 0);
        EXPECT_TRUE(sameBits(m.get(1, 0), c.second)) << m.get(1, 0);
    }
}

// Only a regular file is read: a directory, a FIFO (which would block an open for reading until a
// writer came) and a device are refused at once, naming what they are.
TEST(MatrixNpy, OnlyRegularFilesAreRead) {
    const std::string out = outputDir();
    const std::string fifo = out + "/fifo.npy";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        const char* kind;
    } cases[] = {{out, "a directory"}, {fifo, "a FIFO"}, {"/dev/null", "a character device"}};
    for (const auto& c : cases) {
        EXPECT_EQ(messageOf<std::runtime_error>(c.path),
                  "Matrix::loadNpy: '" + c.path + "': is not a regular file (" + c.kind + ")");
    }
    unlink(fifo.c_str());
}

// More elements than a Matrix holds: a sparse file of the promised size, so nothing is written.
TEST(MatrixNpy, ArrayLargerThanAMatrixIsRefused) {
    const std::string path = outputDir() + "/huge.npy";
    const std::string header =
        npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (50000, 50000), }", "");
    writeBytes(path, header);
    const long long size = static_cast<long long>(header.size()) + 50000LL * 50000 * 4;
    ASSERT_EQ(truncate(path.c_str(), size), 0);
    EXPECT_EQ(messageOf<std::length_error>(path),
              "Matrix::loadNpy: '" + path +
                  "': a 50000 x 50000 array has more elements than a Matrix holds");
    unlink(path.c_str());
}

// A save that fails leaves no temporary file, and the file it would have replaced unchanged.
TEST(MatrixNpy, FailedSaveKeepsTheOldFile) {
    const std::string out = outputDir();
    const std::string missingDir = out + "/no-such-dir/m.npy";
    try {
        positional(2, 3).saveNpy(missingDir);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Matrix::saveNpy: '" + missingDir +
                      "': cannot create a temporary file beside it: No such file or directory");
    }
    // Where the faults of a real filesystem can be made (see check_npy_faults.sh).
    for (const char* variable : {"DISTMATRIX_NPY_FULL_DIR", "DISTMATRIX_NPY_READONLY_DIR"}) {
        const char* dir = std::getenv(variable);
        if (!dir) {
            continue;
        }
        SCOPED_TRACE(variable);
        const std::string path = std::string(dir) + "/old.npy";
        const std::string before = readBytes(path);
        ASSERT_FALSE(before.empty()) << "the script puts old.npy there";
        const std::string reason = std::string(variable).find("FULL") != std::string::npos
                                       ? "No space left on device"
                                       : "Read-only file system";
        try {
            positional(300, 700).saveNpy(path);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind("Matrix::saveNpy: '" + path + "': ", 0), 0u)
                << e.what();
        }
        EXPECT_TRUE(readBytes(path) == before) << path << " changed";
        EXPECT_EQ(entriesStartingWith(dir, "old.npy.tmp."), std::vector<std::string>());
    }
}

// Saving over a file replaces it whole, with no temporary file left beside it.
TEST(MatrixNpy, SaveReplacesAnExistingFile) {
    const std::string out = outputDir();
    const std::string path = out + "/replaced.npy";
    positional(40, 50).saveNpy(path);
    positional(2, 3).saveNpy(path);
    const Matrix back = Matrix::loadNpy(path);
    EXPECT_EQ(back.numRows(), 2);
    EXPECT_EQ(back.numCols(), 3);
    EXPECT_EQ(back.get(1, 2), 1002.0);
    EXPECT_EQ(entriesStartingWith(out, "replaced.npy.tmp."), std::vector<std::string>());
}

// A file name ends at a null byte: a path that holds one is refused as it stands, and the file
// that its first part names is neither read nor replaced.
TEST(MatrixNpy, PathsWithANullByteAreRefused) {
    const std::string out = outputDir();
    const std::string named = out + "/before-null.npy";
    positional(2, 3).saveNpy(named);
    const std::string kept = readBytes(named);
    const std::string path = named + std::string(1, '\0') + "after";
    EXPECT_EQ(messageOf<std::invalid_argument>(path),
              "Matrix::loadNpy: the path holds a null byte");
    try {
        positional(4, 4).saveNpy(path);
        ADD_FAILURE() << "the save went through";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Matrix::saveNpy: the path holds a null byte");
    }
    EXPECT_EQ(readBytes(named), kept);
    EXPECT_EQ(entriesStartingWith(out, "before-null.npy.tmp."), std::vector<std::string>());
}

namespace {

using distmatrix::NpyBlockRuns;
using distmatrix::npyBlockRuns;
using distmatrix::npyFileBytes;
using distmatrix::npyHeaderFor;

// The byte offset of element (i, j) of a rows x cols array of 8-byte elements after a header of
// dataOffset bytes, as the format places it.
long long elementOffset(long long rows, long long cols, long long i, long long j,
                        long long dataOffset, bool fortran) {
    return dataOffset + (fortran ? j * rows + i : i * cols + j) * 8;
}

// Expects the runs of process p's block to place each checked element of the block where the
// format does: the element at index q of the block's order (row-major in C order, column-major
// in Fortran order) at offsetOf(q / length) + (q % length) * 8. Every element when the block is
// small; the first and last of each of the first, second and last runs otherwise.
void expectRunsPlaceTheBlock(long long rows, long long cols, int procs, int p, bool fortran) {
    const long long base = cols / procs;
    const long long rem = cols % procs;
    const long long blockCols = base + (p < rem ? 1 : 0);
    const long long colOffset = p * base + std::min<long long>(p, rem);
    const long long dataOffset = 128;
    SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols) + " over " +
                 std::to_string(procs) + ", process " + std::to_string(p) +
                 (fortran ? ", Fortran order" : ", C order"));
    const NpyBlockRuns runs =
        npyBlockRuns(rows, cols, blockCols, colOffset, 8, dataOffset, fortran);
    const long long elements = rows * blockCols;
    ASSERT_EQ(runs.count * runs.length, elements);
    if (elements == 0) {
        return;
    }
    std::vector<long long> indices;
    if (elements <= 1000) {
        for (long long q = 0; q < elements; ++q) {
            indices.push_back(q);
        }
    } else {
        for (const long long run : {0LL, std::min(1LL, runs.count - 1), runs.count - 1}) {
            indices.push_back(run * runs.length);
            indices.push_back(run * runs.length + runs.length - 1);
        }
    }
    for (const long long q : indices) {
        const long long i = fortran ? q % rows : q / blockCols;
        const long long j = fortran ? q / rows : q % blockCols;
        ASSERT_EQ(runs.offsetOf(q / runs.length) + q % runs.length * 8,
                  elementOffset(rows, cols, i, colOffset + j, dataOffset, fortran))
            << "element (" << i << ", " << colOffset + j << ")";
    }
}

}  // namespace

// The offsets of a process's block in 64 bits, on shapes past the int range that nothing
// allocates, and on small shapes element by element, with blocks of one row, of every column, of
// one column, and without columns where there are more processes than columns.
TEST(NpyOffsets, PlaceEveryBlockWhereTheFormatDoes) {
    const struct {
        long long rows;
        long long cols;
        int procs;
    } shapes[] = {{4, 600000000, 4}, {3, INT_MAX, 2}, {3, INT_MAX, 7}, {70000, 70000, 8},
                  {INT_MAX, 3, 3},   {1, INT_MAX, 5}, {7, 11, 1},      {7, 11, 3},
                  {7, 11, 4},        {1, 9, 4},       {9, 1, 1},       {5, 3, 5},
                  {0, 4, 2},         {6, 0, 3}};
    for (const auto& s : shapes) {
        for (const bool fortran : {false, true}) {
            for (int p = 0; p < s.procs; ++p) {
                expectRunsPlaceTheBlock(s.rows, s.cols, s.procs, p, fortran);
            }
        }
    }
    // The last process's runs of 4 x 600000000 at 4 processes, past 2^32 bytes: one run per row in
    // C order, one run in Fortran order, each ending where the data ends.
    const long long end = 128 + 4LL * 600000000 * 8;
    const NpyBlockRuns c = npyBlockRuns(4, 600000000, 150000000, 450000000, 8, 128, false);
    EXPECT_EQ(c.count, 4);
    EXPECT_EQ(c.first, 128 + 450000000LL * 8);
    EXPECT_EQ(c.stride, 600000000LL * 8);
    EXPECT_EQ(c.offsetOf(3) + c.length * 8, end);
    const NpyBlockRuns f = npyBlockRuns(4, 600000000, 150000000, 450000000, 8, 128, true);
    EXPECT_EQ(f.count, 1);
    EXPECT_EQ(f.first, 128 + 450000000LL * 4 * 8);
    EXPECT_EQ(f.first + f.length * 8, end);
}

// The file's bytes in 64 bits, refused where they would not fit, and a block outside its array.
TEST(NpyOffsets, RefuseWhatNoFileHolds) {
    long long bytes = -1;
    // (2^31 - 1)^2 * 2 + 128 still fits 64 bits; * 4 does not.
    EXPECT_TRUE(npyFileBytes(INT_MAX, INT_MAX, 2, 128, bytes));
    EXPECT_EQ(bytes, 2LL * INT_MAX * INT_MAX + 128);
    EXPECT_FALSE(npyFileBytes(INT_MAX, INT_MAX, 4, 0, bytes));
    EXPECT_FALSE(npyFileBytes(INT_MAX, INT_MAX, 2, LLONG_MAX - 1, bytes));
    EXPECT_FALSE(npyFileBytes(-1, 4, 8, 0, bytes));
    EXPECT_EQ(bytes, 2LL * INT_MAX * INT_MAX + 128);
    EXPECT_THROW(npyBlockRuns(INT_MAX, INT_MAX, 1, INT_MAX - 1, 8, 128, false), std::length_error);
    EXPECT_THROW(npyBlockRuns(3, 10, 4, 7, 8, 128, false), std::length_error);
    EXPECT_THROW(npyBlockRuns(3, 10, -1, 0, 8, 128, true), std::length_error);
    // The header written for any two ints is version 1.0: the save's bound on it holds.
    const std::string header = npyHeaderFor(INT_MAX, INT_MAX);
    EXPECT_EQ(header[6], '\x01');
    EXPECT_LT(header.size(), (std::size_t{1} << 16) + 10);
}
