// The .npy files of the dense matrix: numpy's files load and save back, damaged files are refused
// with their fault, and a failed save leaves the earlier file as it was.
#include <climits>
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

namespace {

// A fresh directory for this binary's files under the fixture directory.
std::string outputDir() {
    const std::string dir = npyFixtureDir() + "/out-matrix";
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
