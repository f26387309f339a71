#pragma once

/// @file
/// The .npy file format, shared by the dense and the distributed readers and writers: the header
/// (reading and checking it, writing it as numpy does), the decoding of the element types that
/// are read, and the replacement of a file through a temporary one in its directory. Internal:
/// not installed.

#include <cstddef>
#include <string>

namespace distmatrix {

/// What tells one file from another, and a file from itself after a change: a file replaced by
/// rename is another device or inode, a file written in place has another size or modification
/// time.
struct FileIdentity {
    long long device = 0;
    long long inode = 0;
    long long size = 0;
    long long modifiedSeconds = 0;
    long long modifiedNanoseconds = 0;

    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modifiedSeconds == other.modifiedSeconds &&
               modifiedNanoseconds == other.modifiedNanoseconds;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

/// A file descriptor, closed when the scope is left; -1 holds none.
class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor = -1) noexcept : fd(descriptor) {}
    ~FileDescriptor();
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    /// Closes the descriptor held, if any, and holds descriptor.
    void reset(int descriptor = -1) noexcept;
    int get() const noexcept { return fd; }
    /// Gives up the descriptor without closing it and returns it.
    int release() noexcept {
        const int held = fd;
        fd = -1;
        return held;
    }

private:
    int fd;
};

/// Opens path for reading without waiting (O_RDONLY | O_NONBLOCK | O_CLOEXEC, so that a FIFO or a
/// device never blocks the call) and keeps it only when it is a regular file. Returns the
/// descriptor and sets identity to the file's. Throws std::runtime_error(what + ": '" + path +
/// "': cannot open it: " + the system's reason), or (... + "': is not a regular file (a
/// directory)"), naming what it is: a directory, a FIFO, a character device, a block device or a
/// socket. path is only opened, never interpreted.
int openRegularFile(const std::string& path, const std::string& what, FileIdentity& identity);

/// The identity of the file open on fd; throws std::runtime_error(what + ": '" + path + "': cannot
/// read it: " + the system's reason) when fstat fails.
FileIdentity identityOf(int fd, const std::string& path, const std::string& what);

/// Throws std::runtime_error(what + ": '" + path + "': changed while it was read") unless the
/// file open on fd still has identity (fstat on the same descriptor).
void requireUnchanged(int fd, const FileIdentity& identity, const std::string& path,
                      const std::string& what);

/// Reads exactly size bytes at offset of the file open on fd, retrying interrupted and short
/// reads. Throws std::runtime_error(what + ": '" + path + "': cannot read it: " + the system's
/// reason), or ("...': changed while it was read") when the file ends first: its header promised
/// the bytes when it was checked.
void readExactly(int fd, void* bytes, std::size_t size, long long offset, const std::string& path,
                 const std::string& what);

/// What the header of a .npy file says about its array, as a matrix: a 1-D array of length n is
/// n x 1.
struct NpyHeader {
    /// 'f' (IEEE binary floating point), 'i' (signed integer), 'u' (unsigned integer) or 'b'
    /// (boolean, one byte).
    char kind = 'f';
    int itemSize = 8;           ///< Bytes per element: 1, 2, 4 or 8.
    bool bigEndian = false;     ///< The elements' byte order in the file.
    bool fortranOrder = false;  ///< Column-major elements (element (i, j) at j * rows + i).
    long long rows = 0;
    long long cols = 0;
    long long dataOffset = 0;  ///< Bytes from the start of the file to the first element.

    /// Bytes of element data the header promises: rows * cols * itemSize.
    long long dataBytes() const { return rows * cols * itemSize; }
};

/// Where one process's column block of an array lies in its .npy file: the block holds all rows
/// and the columns colOffset .. colOffset + blockCols - 1. Its elements lie in count runs of
/// length elements each, each run contiguous in the file, run k starting at byte offsetOf(k) from
/// the file's start. In C order run k is row k of the block, its elements in column order; in
/// Fortran order the block's columns lie one after the other, and the block is one run, column
/// after column. Runs that touch (a C-order block of every column or of one row) are one run. A
/// block without elements has no runs. Every figure in 64 bits.
struct NpyBlockRuns {
    long long count = 0;   ///< Runs.
    long long length = 0;  ///< Elements per run.
    long long first = 0;   ///< Bytes from the file's start to run 0.
    long long stride = 0;  ///< Bytes from the start of one run to the start of the next.

    long long offsetOf(long long run) const { return first + run * stride; }
};

/// The bytes of a .npy file: dataOffset, then rows * cols elements of itemSize bytes. Returns
/// false, leaving bytes as it was, when a figure is negative or the sum exceeds long long.
bool npyFileBytes(long long rows, long long cols, long long itemSize, long long dataOffset,
                  long long& bytes);

/// The runs of the block at colOffset of blockCols columns of a rows x cols array of itemSize-byte
/// elements after a header of dataOffset bytes, in the order the header names. Throws
/// std::length_error when the block lies outside the array (negative figures, or colOffset +
/// blockCols > cols) or the file's bytes exceed long long (npyFileBytes); no offset computed then
/// can overflow.
NpyBlockRuns npyBlockRuns(long long rows, long long cols, long long blockCols, long long colOffset,
                          long long itemSize, long long dataOffset, bool fortranOrder);

/// Reads and checks the header of the .npy file open for reading on fd, from its start, and checks
/// that the file is long enough for the data the header promises (trailing bytes are allowed, as
/// numpy allows them). Throws std::runtime_error(what + ": '" + path + "': " + the fault) when
/// the file cannot be read, is not a .npy file, has an unsupported version, element type or
/// number of dimensions, a malformed header, or is shorter than its header says. path is used
/// only in messages.
NpyHeader readNpyHeader(int fd, const std::string& path, const std::string& what);

/// The header numpy writes for a rows x cols C-order array of little-endian doubles, padded with
/// spaces and a newline so that the data starts at a multiple of 64 bytes: format version 1.0,
/// or 2.0 when the header does not fit version 1.0's 16-bit length.
std::string npyHeaderFor(long long rows, long long cols);

/// Decodes count elements of the file type that header names, starting at in, into doubles at out:
/// f8 and f4 values bit for bit (NaN payloads and signed zeros kept), f2 exactly as numpy widens
/// it, integers converted exactly, booleans as 0.0 and 1.0 (any byte other than 0 as 1.0, as numpy
/// reads it). in may be the same address as out (the bytes of count elements lie at its start);
/// otherwise the two must not overlap. Returns the index of the first integer whose magnitude
/// exceeds 2^53, which a double may not hold exactly (what has been decoded then is unspecified),
/// or count when every element was decoded. Decoded integers beyond it are not written.
std::size_t decodeNpyElements(const NpyHeader& header, const void* in, std::size_t count,
                              double* out);

/// The integer value at element index of in, in decimal, for the message about an integer that a
/// double cannot hold; header names an integer type.
std::string npyIntegerAt(const NpyHeader& header, const void* in, std::size_t index);

/// Stores count decoded elements of a column-major file sequence into a row-major block of rows x
/// blockCols doubles: element first + k of the sequence is (row (first + k) % rows, column
/// (first + k) / rows) of the block.
void placeColumnMajor(const double* values, long long first, std::size_t count, long long rows,
                      long long blockCols, double* block);

/// Writes count doubles from in to out as little-endian bytes (8 per element). in and out may be
/// the same address.
void encodeLittleEndianDoubles(const double* in, std::size_t count, void* out);

/// Whether this machine stores a double's bytes little-endian, as a .npy file of '<f8' does.
bool hostIsLittleEndian();

/// A temporary file beside a destination: created with a unique name in the destination's
/// directory, renamed onto the destination when complete, and removed otherwise.
class ReplacementFile {
public:
    /// Creates path + ".tmp." + six random characters, exclusively (an existing file is never
    /// opened), with the permissions 0666 less the umask, and keeps it open for writing. Throws
    /// std::runtime_error(what + ": '" + path + "': cannot create a temporary file beside it: " +
    /// the system's reason).
    ReplacementFile(const std::string& path, const std::string& what);
    /// Throws as the constructor would, without creating anything, when this process cannot
    /// create a file in path's directory (faccessat with the effective IDs: a missing, read-only
    /// or forbidden directory).
    static void requireCreatableBeside(const std::string& path, const std::string& what);
    /// Removes the temporary file unless it was committed.
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    /// The temporary file's name.
    const std::string& name() const { return tempPath; }
    /// Writes size bytes at offset, retrying short writes; throws std::runtime_error naming the
    /// destination and the system's reason (for example a full disk).
    void writeAt(const void* bytes, std::size_t size, long long offset);
    /// Reserves size bytes of storage for the file from its start, so that a full disk (or an
    /// exhausted quota) shows here, before any data is written, and not in later writes whose
    /// errors another layer may not report. Where the filesystem cannot reserve, nothing is
    /// reserved and the writes report what they meet. Throws std::runtime_error as writeAt.
    void reserve(long long size);
    /// Flushes the file to its storage, checks that it holds exactly size bytes (what every
    /// writer, this process or another, should have written) and closes it; throws
    /// std::runtime_error as writeAt, or naming both sizes.
    void finish(long long size);
    /// Renames the (closed) temporary file onto the destination, then flushes the directory's
    /// entry; throws std::runtime_error when the rename fails (the temporary file is then removed
    /// by the destructor).
    void commit();

private:
    [[noreturn]] void fail(const std::string& doing, int error) const;

    std::string path;
    std::string what;
    std::string tempPath;
    int fd = -1;
    bool committed = false;
};

}  // namespace distmatrix
