// The .npy files of the dense matrix, through plain file I/O.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "matrix.h"
#include "npyformat.h"

namespace distmatrix {

namespace {

// Loading opens the file, takes shape, element type and data offset from readNpyHeader, and then
// fills a new matrix by one of two routes. Data already in row-major order is read straight into
// the result's storage and decoded there, while column-major data passes through a bounded buffer
// and is placed transposed. Both routes read through readExactly and report an integer that cannot
// be converted through inexactInteger. Saving writes a header and the elements through a
// ReplacementFile, which must be committed last.
const char* const loadName = "Matrix::loadNpy";
const char* const saveName = "Matrix::saveNpy";

// Elements per read of a Fortran-order file: 1 MiB of doubles.
constexpr std::size_t transposeChunk = std::size_t{1} << 17;

// Closes a descriptor on every way out.
struct FileDescriptor {
    // Holds the result of open, including a negative one. Do not copy a holder: both copies would
    // close the same descriptor.
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// Reads exactly size bytes at offset; a short read means the file shrank after its header was
// checked.
void readExactly(int fd, void* bytes, std::size_t size, long long offset, const std::string& path) {
    std::size_t done = 0;
    while (done < size) {
        // pread may deliver less than asked, so each pass resumes at offset + done, and it neither
        // uses nor moves the descriptor's own position.
        const ssize_t got = pread(fd, static_cast<char*>(bytes) + done, size - done, offset + done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            throw std::runtime_error(std::string(loadName) + ": '" + path + "': " +
                                     (got < 0 ? "cannot read it: " + std::string(strerror(errno))
                                              : std::string("truncated while it was read")));
        }
        done += static_cast<std::size_t>(got);
    }
}

// index counts elements in file order, so the division depends on the layout: in a 2 x 3 array,
// index 3 is element (1, 0) in C order but (1, 1) in Fortran order.
[[noreturn]] void inexactInteger(const std::string& path, const NpyHeader& header, long long index,
                                 long long value) {
    const long long row = header.fortranOrder ? index % header.rows : index / header.cols;
    const long long col = header.fortranOrder ? index / header.rows : index % header.cols;
    throw std::runtime_error(std::string(loadName) + ": '" + path + "': element (" +
                             std::to_string(row) + ", " + std::to_string(col) + ") holds " +
                             std::to_string(value) +
                             ", beyond 2^53, which a double may not hold exactly");
}

}  // namespace

Matrix Matrix::loadNpy(const std::string& path) {
    const FileDescriptor file{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        throw std::runtime_error(std::string(loadName) + ": '" + path +
                                 "': cannot open it: " + strerror(errno));
    }
    const NpyHeader header = readNpyHeader(file.fd, path, loadName);
    // The single dimensions are tested first, so that the product, then below 2^62, cannot
    // overflow long long.
    if (header.rows > INT_MAX || header.cols > INT_MAX || header.rows * header.cols > INT_MAX) {
        throw std::length_error(std::string(loadName) + ": '" + path + "': a " +
                                std::to_string(header.rows) + " x " + std::to_string(header.cols) +
                                " array has more elements than a Matrix holds");
    }
    Matrix result(static_cast<int>(header.rows), static_cast<int>(header.cols));
    const auto count = static_cast<std::size_t>(header.rows * header.cols);
    const auto item = static_cast<std::size_t>(header.itemSize);
    double* out = result.data.data();
    // A single row or column has the same element sequence in both orders, so it needs no
    // transposing.
    if (!header.fortranOrder || header.cols == 1 || header.rows == 1) {
        // Row-major already: the elements' bytes land in the storage and widen in place.
        readExactly(file.fd, out, count * item, header.dataOffset, path);
        const bool native =
            header.kind == 'f' && header.itemSize == 8 && header.bigEndian != hostIsLittleEndian();
        if (!native) {
            // Source and destination are the same storage. A result below count is the index of
            // the element that stopped the decoding, whose raw bytes npyIntegerAt then reads from
            // out.
            const std::size_t decoded = decodeNpyElements(header, out, count, out);
            if (decoded != count) {
                inexactInteger(path, header, static_cast<long long>(decoded),
                               npyIntegerAt(header, out, decoded));
            }
        }
        return result;
    }
    // Column-major: read in chunks, each decoded and placed transposed.
    std::vector<double> chunk(std::min(count, transposeChunk));
    // With 300000 elements the passes take 131072, 131072 and 37856. A chunk may end in
    // mid-column, which is why placeColumnMajor is given first. An empty array makes an empty
    // chunk, but the loop never starts.
    for (std::size_t first = 0; first < count; first += chunk.size()) {
        const std::size_t n = std::min(chunk.size(), count - first);
        // The file position advances by the stored item size, not by sizeof(double): for f4 the
        // second chunk starts 524288 bytes into the data.
        readExactly(file.fd, chunk.data(), n * item,
                    header.dataOffset + static_cast<long long>(first * item), path);
        const std::size_t decoded = decodeNpyElements(header, chunk.data(), n, chunk.data());
        if (decoded != n) {
            // decoded counts from the start of this chunk, so first is added to give the index in
            // the whole file.
            inexactInteger(path, header,
                           static_cast<long long>(first) + static_cast<long long>(decoded),
                           npyIntegerAt(header, chunk.data(), decoded));
        }
        placeColumnMajor(chunk.data(), static_cast<long long>(first), n, header.rows, header.cols,
                         out);
    }
    return result;
}

void Matrix::saveNpy(const std::string& path) const {
    ReplacementFile file(path, saveName);
    const std::string header = npyHeaderFor(rows, cols);
    const std::size_t count = data.size();
    const auto offset = static_cast<long long>(header.size());
    // With a 128-byte header, a 2 x 3 matrix gives 128 + 48 = 176 bytes.
    const long long fileSize = offset + static_cast<long long>(count * sizeof(double));
    file.reserve(fileSize);
    file.writeAt(header.data(), header.size(), 0);
    // The format stores little-endian doubles, so on such a host the elements go out in one call
    // without a buffer.
    if (hostIsLittleEndian()) {
        file.writeAt(data.data(), count * sizeof(double), offset);
    } else {
        std::vector<double> chunk(std::min(count, transposeChunk));
        for (std::size_t first = 0; first < count; first += chunk.size()) {
            const std::size_t n = std::min(chunk.size(), count - first);
            // Encoded into the chunk because this matrix's own elements must stay unchanged.
            encodeLittleEndianDoubles(data.data() + first, n, chunk.data());
            file.writeAt(chunk.data(), n * sizeof(double),
                         offset + static_cast<long long>(first * sizeof(double)));
        }
    }
    file.finish(fileSize);
    // Comes after every write and finish, so an exception from any of them leaves path unreplaced.
    file.commit();
}

}  // namespace distmatrix
