// The .npy files of the dense matrix, through plain file I/O.

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix.h"
#include "npyformat.h"

namespace distmatrix {

namespace {

// Loads and saves a dense matrix as a .npy file. Loading opens the file once, parses the header,
// checks the shape against int, then reads the elements either straight into the result's storage
// or, for column-major data, through a bounded buffer that is transposed piece by piece. Saving
// writes a header and little-endian doubles to a replacement file and commits it as the last step.
const char* const loadName = "Matrix::loadNpy";
const char* const saveName = "Matrix::saveNpy";

// Elements per read of a Fortran-order file: 1 MiB of doubles.
constexpr std::size_t transposeChunk = std::size_t{1} << 17;

// Turns a position in file order into a row and column for the message. In a 2 x 3 array, index 4
// is (1, 1) in row-major order but (0, 2) in Fortran order. The divisors are nonzero because an
// index exists only where the array has elements.
[[noreturn]] void inexactInteger(const std::string& path, const NpyHeader& header, long long index,
                                 const std::string& value) {
    const long long row = header.fortranOrder ? index % header.rows : index / header.cols;
    const long long col = header.fortranOrder ? index / header.rows : index % header.cols;
    throw std::runtime_error(std::string(loadName) + ": '" + path + "': element (" +
                             std::to_string(row) + ", " + std::to_string(col) + ") holds " + value +
                             ", beyond 2^53, which a double may not hold exactly");
}

}  // namespace

Matrix Matrix::loadNpy(const std::string& path) {
    // One descriptor for the header and the data; the file's identity before and after the read
    // shows a change in between.
    FileIdentity identity;
    const FileDescriptor file(openRegularFile(path, loadName, identity));
    const NpyHeader header = readNpyHeader(file.get(), path, loadName);
    // The order matters: the product is formed only once both factors are at most INT_MAX, which
    // keeps it below 2^62.
    if (header.rows > INT_MAX || header.cols > INT_MAX || header.rows * header.cols > INT_MAX) {
        throw std::length_error(std::string(loadName) + ": '" + path + "': a " +
                                std::to_string(header.rows) + " x " + std::to_string(header.cols) +
                                " array has more elements than a Matrix holds");
    }
    Matrix result(static_cast<int>(header.rows), static_cast<int>(header.cols));
    const auto count = static_cast<std::size_t>(header.rows * header.cols);
    const auto item = static_cast<std::size_t>(header.itemSize);
    double* out = result.data.data();
    // With a single row or column both orders give the same sequence, so a Fortran-order file
    // needs no transposing there.
    if (!header.fortranOrder || header.cols == 1 || header.rows == 1) {
        // Row-major already: the elements' bytes land in the storage and widen in place.
        readExactly(file.get(), out, count * item, header.dataOffset, path, loadName);
        // True for 8-byte floats in the host's byte order: a little-endian file on a little-endian
        // host gives false != true. Such bytes are already the final values.
        const bool native =
            header.kind == 'f' && header.itemSize == 8 && header.bigEndian != hostIsLittleEndian();
        if (!native) {
            // Source and destination are the same buffer. A result below count is the index of the
            // element that stopped the decoding.
            const std::size_t decoded = decodeNpyElements(header, out, count, out);
            if (decoded != count) {
                inexactInteger(path, header, static_cast<long long>(decoded),
                               npyIntegerAt(header, out, decoded));
            }
        }
        requireUnchanged(file.get(), identity, path, loadName);
        return result;
    }
    // Column-major: read in chunks, each decoded and placed transposed.
    std::vector<double> chunk(std::min(count, transposeChunk));
    // 300000 elements take reads of 131072, 131072 and 37856. With count 0 the chunk is empty, but
    // the loop never starts, so the zero step does no harm.
    for (std::size_t first = 0; first < count; first += chunk.size()) {
        const std::size_t n = std::min(chunk.size(), count - first);
        readExactly(file.get(), chunk.data(), n * item,
                    header.dataOffset + static_cast<long long>(first * item), path, loadName);
        const std::size_t decoded = decodeNpyElements(header, chunk.data(), n, chunk.data());
        if (decoded != n) {
            // decoded counts within this chunk, so first is added to get the position in the whole
            // file.
            inexactInteger(path, header,
                           static_cast<long long>(first) + static_cast<long long>(decoded),
                           npyIntegerAt(header, chunk.data(), decoded));
        }
        placeColumnMajor(chunk.data(), static_cast<long long>(first), n, header.rows, header.cols,
                         out);
    }
    requireUnchanged(file.get(), identity, path, loadName);
    return result;
}

void Matrix::saveNpy(const std::string& path) const {
    ReplacementFile file(path, saveName);
    const std::string header = npyHeaderFor(rows, cols);
    const std::size_t count = data.size();
    const auto offset = static_cast<long long>(header.size());
    const long long fileSize = offset + static_cast<long long>(count * sizeof(double));
    file.reserve(fileSize);
    file.writeAt(header.data(), header.size(), 0);
    if (hostIsLittleEndian()) {
        // Memory already has the file's byte order here, so one write without a copy suffices.
        file.writeAt(data.data(), count * sizeof(double), offset);
    } else {
        std::vector<double> chunk(std::min(count, transposeChunk));
        for (std::size_t first = 0; first < count; first += chunk.size()) {
            const std::size_t n = std::min(chunk.size(), count - first);
            encodeLittleEndianDoubles(data.data() + first, n, chunk.data());
            file.writeAt(chunk.data(), n * sizeof(double),
                         offset + static_cast<long long>(first * sizeof(double)));
        }
    }
    file.finish(fileSize);
    // An exception from any earlier step skips this call.
    file.commit();
}

}  // namespace distmatrix
