// libFuzzer target for the .npy reader, whose input is a file from outside: any bytes either load
// or are refused with the reader's own exceptions, never a crash, a leak or an allocation beyond
// what the file's size allows. What loads must save and load back with the same bits, and a
// little-endian C-order float64 file must load as its own element bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "matrix.h"
#include "npyformat.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_npy: %s\n", what);
    std::abort();
}

// A file in memory that the reader opens by its /proc path, as it would open any regular file.
struct MemoryFile {
    int fd = memfd_create("fuzz.npy", MFD_CLOEXEC);
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    void write(const std::uint8_t* data, std::size_t size) const {
        if (fd < 0 || ftruncate(fd, 0) != 0 ||
            (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))) {
            fail("cannot write the input to a memory file");
        }
    }
};

// The directory of the saves, each replacing saved.npy through a temporary file beside it; both
// are removed when the fuzzer exits.
std::string saveDirectoryPath;

void removeSaves() {
    unlink((saveDirectoryPath + "/saved.npy").c_str());
    rmdir(saveDirectoryPath.c_str());
}

const std::string& saveDirectory() {
    if (saveDirectoryPath.empty()) {
        char pattern[] = "/tmp/fuzz_npy.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            fail("cannot make a directory for the saves");
        }
        saveDirectoryPath = pattern;
        std::atexit(removeSaves);
    }
    return saveDirectoryPath;
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const MemoryFile file;
    file.write(data, size);
    Matrix loaded(0, 0);
    try {
        loaded = Matrix::loadNpy(file.path);
    } catch (const std::runtime_error&) {
        return 0;  // a fault of the file, named in the message
    } catch (const std::length_error&) {
        return 0;  // a shape beyond what a Matrix holds
    }
    // Every element takes at least one byte of the file.
    if (loaded.getData().size() > size) {
        fail("the matrix holds more elements than the file's bytes allow");
    }

    // The header the reader found, read again: a little-endian C-order float64 file is its bytes.
    const distmatrix::FileDescriptor again(dup(file.fd));
    const distmatrix::NpyHeader header =
        distmatrix::readNpyHeader(again.get(), file.path, "fuzz_npy");
    if (header.rows != loaded.numRows() || header.cols != loaded.numCols()) {
        fail("the shape differs from the header's");
    }
    if (header.kind == 'f' && header.itemSize == 8 && !header.bigEndian &&
        (!header.fortranOrder || header.rows <= 1 || header.cols <= 1)) {
        const std::size_t bytes = loaded.getData().size() * sizeof(double);
        if (bytes > 0 &&
            std::memcmp(loaded.getData().data(), data + static_cast<std::size_t>(header.dataOffset),
                        bytes) != 0) {
            fail("a float64 element does not keep its bits");
        }
    }

    // What loads saves as float64 and loads back with the same bits, NaN payloads included.
    const std::string saved = saveDirectory() + "/saved.npy";
    loaded.saveNpy(saved);
    if (!sameBits(Matrix::loadNpy(saved).getData(), loaded.getData())) {
        fail("a saved matrix loads back with other bits");
    }
    return 0;
}
