// The .npy files of the distributed matrix: numpy's files load with each process holding its own
// block, save back to the same bytes, and every fault is the same exception on every process.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <mpi.h>

#include <gtest/gtest.h>

#include "distributedmatrix.h"
#include "matrix.h"
#include "mpi_support.h"
#include "npy_support.h"

namespace {

// This run's directory under the fixture directory, one per process count.
std::string outputDir() {
    std::string dir = npyFixtureDir() + "/out-np" + std::to_string(worldSize());
    if (worldRank() == 0) {
        mkdir(dir.c_str(), 0777);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    return dir;
}

// The type and message of what loadNpy threw, or "none".
std::string loadFault(const std::string& path, MPI_Comm comm = MPI_COMM_WORLD) {
    try {
        DistributedMatrix::loadNpy(path, comm);
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::length_error& e) {
        return std::string("length_error: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    }
    return "none";
}

std::string saveFault(const DistributedMatrix& m, const std::string& path) {
    try {
        m.saveNpy(path);
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    }
    return "none";
}

// Writes bytes to path on rank 0, for every process to read.
void writeOnRoot(const std::string& path, const std::string& bytes) {
    if (worldRank() == 0) {
        writeBytes(path, bytes);
    }
    MPI_Barrier(MPI_COMM_WORLD);
}

// Rank 0's text on every process, to compare each process's own with.
std::string rootText(const std::string& mine) {
    std::string text = mine;
    int length = static_cast<int>(text.size());
    MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
    text.resize(static_cast<std::size_t>(length));
    MPI_Bcast(&text[0], length, MPI_CHAR, 0, MPI_COMM_WORLD);
    return text;
}

// Whether this process's block holds exactly its columns of whole.
bool blockOf(const DistributedMatrix& m, const Matrix& whole) {
    if (m.numRows() != whole.numRows() || m.numCols() != whole.numCols()) {
        return false;
    }
    const Matrix& block = m.getLocalData();
    for (int i = 0; i < block.numRows(); ++i) {
        for (int j = 0; j < block.numCols(); ++j) {
            if (!sameBits(block.get(i, j), whole.get(i, m.globalColIndex(0) + j))) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// Every file numpy wrote loads with each process's block bit for bit at its place, saves back to
// the bytes numpy wrote where it wrote a 2-D C-order float64 array, and loads back the same.
TEST(DistributedNpy, NumpyFilesRoundTrip) {
    const std::vector<NpyFixture> fixtures = npyFixtures();
    ASSERT_FALSE(fixtures.empty()) << "no manifest under DISTMATRIX_NPY_FIXTURES";
    const std::string out = outputDir();
    for (const NpyFixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        const std::string source = npyFixtureDir() + "/" + f.name + ".npy";
        const DistributedMatrix m = DistributedMatrix::loadNpy(source);
        EXPECT_EQ(m.numRows(), f.rows);
        EXPECT_EQ(m.numCols(), f.cols);
        const Matrix& block = m.getLocalData();
        expectFixtureValues(f, block, m.globalColIndex(0));
        const std::string saved = out + "/" + f.name + ".npy";
        m.saveNpy(saved);
        if (f.sameBytes && worldRank() == 0) {
            EXPECT_EQ(readBytes(saved), readBytes(source));
        }
        const DistributedMatrix back = DistributedMatrix::loadNpy(saved);
        EXPECT_TRUE(sameElements(back.getLocalData().getData(), block.getData()));
    }
}

// A matrix built in memory saves to the file that the dense matrix writes of its whole, also on a
// communicator other than MPI_COMM_WORLD, and loads back: short rows, and rows long enough (from
// 80 KB a block) that each is read on its own.
TEST(DistributedNpy, SaveEqualsTheDenseSave) {
    const std::string out = outputDir();
    MPI_Comm reversed;
    MPI_Comm_split(MPI_COMM_WORLD, 0, worldSize() - worldRank(), &reversed);
    for (const auto& shape : {std::make_pair(5, 13), std::make_pair(3, 50000)}) {
        SCOPED_TRACE(std::to_string(shape.first) + " x " + std::to_string(shape.second));
        const Matrix whole = positional(shape.first, shape.second);
        DistributedMatrix::fromWhole(whole, reversed).saveNpy(out + "/fromwhole.npy");
        if (worldRank() == 0) {
            whole.saveNpy(out + "/dense.npy");
            EXPECT_EQ(readBytes(out + "/fromwhole.npy"), readBytes(out + "/dense.npy"));
        }
        const DistributedMatrix back = DistributedMatrix::loadNpy(out + "/fromwhole.npy", reversed);
        expectBitIdentical(back.gather(), whole);
    }
    MPI_Comm_free(&reversed);
}

// Each damaged file is refused with the same exception and message on every process.
TEST(DistributedNpy, DamagedFilesAreRefusedEverywhere) {
    const std::string out = outputDir();
    const std::string prefix = "runtime_error: DistributedMatrix::loadNpy: '";
    for (const DamagedNpy& d : damagedNpyFiles()) {
        SCOPED_TRACE(d.name);
        const std::string path = out + "/damaged.npy";
        writeOnRoot(path, d.bytes);
        EXPECT_EQ(loadFault(path), prefix + path + "': " + d.fault);
        MPI_Barrier(MPI_COMM_WORLD);
    }
    const std::string missing = out + "/no-such-file.npy";
    EXPECT_EQ(loadFault(missing),
              prefix + missing + "': cannot open it: No such file or directory");
    // Only a regular file is read: a directory, a FIFO (whose open for reading would wait for a
    // writer) and a device are refused at once on every process.
    const std::string fifo = out + "/fifo.npy";
    if (worldRank() == 0) {
        unlink(fifo.c_str());
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    const struct {
        std::string path;
        const char* kind;
    } others[] = {{out, "a directory"}, {fifo, "a FIFO"}, {"/dev/null", "a character device"}};
    for (const auto& c : others) {
        EXPECT_EQ(loadFault(c.path),
                  prefix + c.path + "': is not a regular file (" + std::string(c.kind) + ")");
    }
    // Shapes that no process count here can load, in sparse files of the promised size (nothing
    // written): a dimension beyond an int, and a block beyond an int on rank 0 only (two columns
    // there, one on every other process), which every process refuses alike.
    const std::string huge = out + "/huge.npy";
    const long long rows = 1500000000;
    const long long cols = worldSize() + 1;
    const struct {
        long long rows;
        long long cols;
        std::string fault;
    } tooLarge[] = {
        {3000000000LL, 0, "a 3000000000 x 0 array has a dimension beyond the int range"},
        {rows, cols,
         "the 1500000000 x 2 block of a 1500000000 x " + std::to_string(cols) + " array over " +
             std::to_string(worldSize()) + " processes has more elements than an int counts"},
    };
    for (const auto& c : tooLarge) {
        if (worldRank() == 0) {
            const std::string header =
                npyBytes("{'descr': '<f4', 'fortran_order': False, 'shape': (" +
                             std::to_string(c.rows) + ", " + std::to_string(c.cols) + "), }",
                         "");
            writeBytes(huge, header);
            EXPECT_EQ(
                truncate(huge.c_str(), static_cast<long long>(header.size()) + c.rows * c.cols * 4),
                0);
        }
        MPI_Barrier(MPI_COMM_WORLD);
        EXPECT_EQ(loadFault(huge),
                  "length_error: DistributedMatrix::loadNpy: '" + huge + "': " + c.fault);
        MPI_Barrier(MPI_COMM_WORLD);
    }
    if (worldRank() == 0) {
        unlink(huge.c_str());
    }
    EXPECT_EQ(loadFault(huge, MPI_COMM_NULL),
              "invalid_argument: DistributedMatrix::loadNpy: the communicator is MPI_COMM_NULL.");
}

// Processes that name different files are told so, on every process, before any file is opened.
TEST(DistributedNpy, DifferentPathsAreRefused) {
    if (worldSize() < 2) {
        GTEST_SKIP() << "needs two processes";
    }
    const std::string out = outputDir();
    const std::string mine = out + "/path" + std::to_string(worldRank()) + ".npy";
    const std::string rank1 = out + "/path1.npy";
    const std::string rank0 = out + "/path0.npy";
    const std::string message =
        "invalid_argument: DistributedMatrix::loadNpy: rank 1 passed the "
        "path '" +
        rank1 + "', where rank 0 passed '" + rank0 + "'.";
    positional(2, 3).saveNpy(mine);
    EXPECT_EQ(loadFault(mine), message);
    const DistributedMatrix m = DistributedMatrix::fromWhole(positional(2, 3));
    EXPECT_EQ(saveFault(m, mine),
              "invalid_argument: DistributedMatrix::saveNpy: rank 1 passed the path '" + rank1 +
                  "', where rank 0 passed '" + rank0 + "'.");
    MPI_Barrier(MPI_COMM_WORLD);
    EXPECT_EQ(entriesStartingWith(out, "path0.npy.tmp."), std::vector<std::string>());
}

// A path that holds a null byte is refused on every process, and the file that its first part
// names is neither read nor replaced.
TEST(DistributedNpy, PathsWithANullByteAreRefusedEverywhere) {
    const std::string out = outputDir();
    const std::string named = out + "/before-null.npy";
    const DistributedMatrix m = DistributedMatrix::fromWhole(positional(3, 5));
    m.saveNpy(named);
    const std::string path = named + std::string(1, '\0') + "after";
    EXPECT_EQ(loadFault(path),
              "invalid_argument: DistributedMatrix::loadNpy: rank 0: the path holds a null byte");
    EXPECT_EQ(saveFault(DistributedMatrix::fromWhole(positional(4, 4)), path),
              "invalid_argument: DistributedMatrix::saveNpy: rank 0: the path holds a null byte");
    MPI_Barrier(MPI_COMM_WORLD);
    EXPECT_TRUE(sameElements(DistributedMatrix::loadNpy(named).gather().getData(),
                             positional(3, 5).getData()));
    EXPECT_EQ(entriesStartingWith(out, "before-null.npy.tmp."), std::vector<std::string>());
}

// A failed save throws on every process, leaves no temporary file and the earlier file unchanged.
TEST(DistributedNpy, FailedSaveKeepsTheOldFile) {
    const std::string out = outputDir();
    const DistributedMatrix small = DistributedMatrix::fromWhole(positional(2, 3));
    const std::string missingDir = out + "/no-such-dir/m.npy";
    EXPECT_EQ(saveFault(small, missingDir),
              "runtime_error: DistributedMatrix::saveNpy: '" + missingDir +
                  "': cannot create a temporary file beside it: No such file or directory");
    // Where the faults of a real filesystem can be made (see check_npy_faults.sh).
    const DistributedMatrix large = DistributedMatrix::fromWhole(positional(300, 700));
    for (const char* variable : {"DISTMATRIX_NPY_FULL_DIR", "DISTMATRIX_NPY_READONLY_DIR"}) {
        const char* dir = std::getenv(variable);
        if (!dir) {
            continue;
        }
        SCOPED_TRACE(variable);
        const std::string path = std::string(dir) + "/old.npy";
        const std::string before = readBytes(path);
        EXPECT_FALSE(before.empty()) << "the script puts old.npy there";
        const std::string fault = saveFault(large, path);
        const std::string reason = std::string(variable).find("FULL") != std::string::npos
                                       ? "No space left on device"
                                       : "Read-only file system";
        const std::string start = "runtime_error: DistributedMatrix::saveNpy: '" + path + "': ";
        EXPECT_EQ(fault.rfind(start, 0), 0u) << fault;
        EXPECT_NE(fault.find(reason), std::string::npos) << fault;
        // The same message on every process: compare with rank 0's.
        std::vector<char> rootFault(fault.begin(), fault.end());
        int length = static_cast<int>(rootFault.size());
        MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
        rootFault.resize(static_cast<std::size_t>(length));
        MPI_Bcast(rootFault.data(), length, MPI_CHAR, 0, MPI_COMM_WORLD);
        EXPECT_EQ(fault, std::string(rootFault.begin(), rootFault.end()));
        EXPECT_TRUE(readBytes(path) == before) << path << " changed";
        EXPECT_EQ(entriesStartingWith(dir, "old.npy.tmp."), std::vector<std::string>());
        MPI_Barrier(MPI_COMM_WORLD);
    }
}

// A load beside a process that keeps replacing the file (as every save does, by rename) gives one
// of the two arrays whole on every process, or the same refusal everywhere; never a mix of the
// two files' header and data, nor different files on different processes. Matrix::loadNpy beside
// it gives one array whole or refuses.
TEST(DistributedNpy, LoadBesideAReplacingSaveIsOneFileOrRefused) {
    const std::string path = outputDir() + "/replaced.npy";
    // Two shapes with the same element count, and values that tell the files apart.
    const Matrix square = positional(64, 64);
    Matrix wide(32, 128);
    for (int i = 0; i < 32; ++i) {
        for (int j = 0; j < 128; ++j) {
            wide.set(i, j, -1000.0 * i - j - 1);
        }
    }
    if (worldRank() == 0) {
        square.saveNpy(path);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    std::atomic<bool> done{false};
    std::atomic<long> saves{0};
    std::thread saver;
    if (worldRank() == 0) {
        saver = std::thread([&] {
            for (long k = 0; !done; ++k) {
                (k % 2 == 0 ? wide : square).saveNpy(path);
                ++saves;
            }
        });
    }
    // At least 200 loads, and on until 100 replacements have happened while they ran (each save
    // flushes to storage, so this takes a fraction of a second), at most 20000 loads.
    int refused = 0;
    int load = 0;
    for (int more = 1; more != 0; ++load) {
        std::string fault;
        try {
            const DistributedMatrix m = DistributedMatrix::loadNpy(path);
            EXPECT_TRUE(blockOf(m, square) || blockOf(m, wide)) << "load " << load << ": a mix";
        } catch (const std::runtime_error& e) {
            fault = e.what();
            ++refused;
            EXPECT_NE(fault.find("changed while it was read"), std::string::npos) << fault;
        }
        EXPECT_EQ(fault, rootText(fault)) << "load " << load;
        try {
            const Matrix whole = Matrix::loadNpy(path);
            EXPECT_TRUE(sameElements(whole.getData(), square.getData()) ||
                        sameElements(whole.getData(), wide.getData()));
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("changed while it was read"), std::string::npos)
                << e.what();
        }
        more = worldRank() == 0 && load < 20000 && (load < 200 || saves < 100) ? 1 : 0;
        MPI_Bcast(&more, 1, MPI_INT, 0, MPI_COMM_WORLD);
    }
    done = true;
    if (saver.joinable()) {
        saver.join();
    }
    if (worldRank() == 0) {
        std::cout << "refused " << refused << " of " << load << " loads beside " << saves
                  << " replacing saves" << std::endl;
    }
}

// check_npy_local_dirs.sh runs this with DISTMATRIX_NPY_LOCAL_DIR naming a directory that the
// last rank alone sees as a private tmpfs, as a node-local directory would be: every process
// throws the same refusal naming that rank, nothing waits, and a save leaves the earlier file and
// no temporary file.
TEST(DistributedNpy, ProcessesThatSeeOtherFilesAreRefused) {
    const char* dir = std::getenv("DISTMATRIX_NPY_LOCAL_DIR");
    if (dir == nullptr) {
        GTEST_SKIP() << "run by check_npy_local_dirs.sh";
    }
    const int last = worldSize() - 1;
    const std::string lastRank = "rank " + std::to_string(last);
    const std::string shared = std::string(dir) + "/shared.npy";
    const std::string differs = std::string(dir) + "/differs.npy";
    if (worldRank() == 0) {
        positional(4, 6).saveNpy(shared);
        positional(4, 6).saveNpy(differs);
    }
    if (worldRank() == last) {
        positional(6, 4).saveNpy(differs);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    const std::string before = worldRank() == 0 ? readBytes(shared) : "";

    // The last rank finds no file, or another one.
    std::string fault = loadFault(shared);
    EXPECT_EQ(fault, "runtime_error: DistributedMatrix::loadNpy: " + lastRank + ": '" + shared +
                         "': cannot open it: No such file or directory");
    EXPECT_EQ(fault, rootText(fault));
    fault = loadFault(differs);
    EXPECT_EQ(fault, "runtime_error: DistributedMatrix::loadNpy: '" + differs +
                         "': the processes do not see the same file: " + lastRank +
                         "'s differs from rank 0's (device, inode, size, modification time or "
                         "header)");
    EXPECT_EQ(fault, rootText(fault));

    // The last rank does not see the temporary file that rank 0 creates.
    const DistributedMatrix m = DistributedMatrix::fromWhole(positional(3, 5));
    fault = saveFault(m, shared);
    const std::string start = "runtime_error: DistributedMatrix::saveNpy: " + lastRank + ": '" +
                              shared + "': not on a filesystem that every process sees: ";
    EXPECT_EQ(fault.rfind(start, 0), 0u) << fault;
    EXPECT_EQ(fault, rootText(fault));
    MPI_Barrier(MPI_COMM_WORLD);
    if (worldRank() == 0) {
        EXPECT_TRUE(readBytes(shared) == before) << shared << " changed";
        EXPECT_EQ(entriesStartingWith(dir, "shared.npy.tmp."), std::vector<std::string>());
    }
}
