#include "npyformat.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace distmatrix {

namespace {

constexpr char magic[] = "\x93NUMPY";
constexpr std::size_t magicLength = 6;
// The magic string, the version and the longest header length field.
constexpr std::size_t preambleLength = magicLength + 2 + 4;
// Larger than any header of an array this library reads; a longer length field is damage.
constexpr long long maxHeaderLength = 1 << 20;
// The data of a .npy file numpy writes starts at a multiple of this.
constexpr long long headerAlign = 64;
// Integers up to this magnitude are exact in a double.
constexpr long long exactIntegerLimit = 1LL << 53;
// The element types read, for the message that refuses another.
constexpr char readTypes[] = "f8, f4, f2, i8, i4, i2, i1, u8, u4, u2, u1 and b1 are read";

std::string describe(int error) { return std::strerror(error); }

// Being [[noreturn]], it lets callers such as parseBool end on a refusal without a return value.
[[noreturn]] void refuse(const std::string& what, const std::string& path,
                         const std::string& fault) {
    throw std::runtime_error(what + ": '" + path + "': " + fault);
}

// A file name ends at its first null byte, so a path that holds one would name another file: such
// a path is refused before anything is opened or created.
void requireNoNullByte(const std::string& path, const std::string& what) {
    if (path.find('\0') != std::string::npos) {
        throw std::invalid_argument(what + ": the path holds a null byte");
    }
}

// The directory that holds path's entry.
std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Reads up to size bytes at offset, retrying interrupted and short reads; returns the bytes read,
// fewer only at the end of the file.
std::size_t readFully(int fd, void* bytes, std::size_t size, long long offset,
                      const std::string& what, const std::string& path) {
    // pread takes an absolute offset and leaves the descriptor's file position alone, so reads of
    // separate ranges do not depend on their order. After a short read the loop resumes at the
    // first missing byte: 4 of 12 bytes read at offset 0 make the next call ask for 8 at offset 4.
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(fd, static_cast<char*>(bytes) + done, size - done, offset + done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            refuse(what, path, "cannot read it: " + describe(errno));
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// A reader of the Python literal that the header holds: a dict of string keys whose values are
// strings, True or False, or tuples of non-negative integers.
class HeaderParser {
public:
    // Only references are kept, so the three strings must outlive the parser. readNpyHeader uses
    // it as a temporary within one expression, over strings that live longer.
    HeaderParser(const std::string& headerText, const std::string& operation,
                 const std::string& filePath)
        : text(headerText), what(operation), path(filePath) {}

    NpyHeader parse() {
        bool haveDescr = false;
        bool haveOrder = false;
        bool haveShape = false;
        std::string descr;
        std::vector<long long> shape;
        NpyHeader header;
        expect('{');
        skipSpace();
        while (peek() != '}') {
            const std::string key = parseString();
            skipSpace();
            expect(':');
            skipSpace();
            if (key == "descr") {
                requireFirst(haveDescr, key);
                if (peek() != '\'' && peek() != '"') {
                    refuse(what, path,
                           std::string("unsupported element type (a structured or non-string "
                                       "descr); ") +
                               readTypes);
                }
                descr = parseString();
            } else if (key == "fortran_order") {
                requireFirst(haveOrder, key);
                header.fortranOrder = parseBool();
            } else if (key == "shape") {
                requireFirst(haveShape, key);
                shape = parseShape();
            } else {
                malformed("the header has the unexpected key '" + key + "'");
            }
            skipSpace();
            if (peek() == ',') {
                ++pos;
                skipSpace();
            } else if (peek() != '}') {
                malformed("',' or '}' expected after the value of '" + key + "'");
            }
        }
        ++pos;
        skipSpace();
        if (pos != text.size()) {
            malformed("text after the closing '}'");
        }
        if (!haveDescr || !haveOrder || !haveShape) {
            malformed(std::string("the header lacks '") +
                      (!haveDescr   ? "descr"
                       : !haveOrder ? "fortran_order"
                                    : "shape") +
                      "'");
        }
        setType(header, descr);
        if (shape.size() != 1 && shape.size() != 2) {
            refuse(what, path,
                   "holds a " + std::to_string(shape.size()) +
                       "-dimensional array; only 1-D and 2-D arrays are read");
        }
        header.rows = shape[0];
        header.cols = shape.size() == 2 ? shape[1] : 1;
        return header;
    }

private:
    [[noreturn]] void malformed(const std::string& fault) const {
        refuse(what, path, "malformed .npy header: " + fault);
    }

    // The '\0' at the end of the text matches none of the characters the parser looks for, so
    // callers need no separate bounds check before they compare.
    char peek() const { return pos < text.size() ? text[pos] : '\0'; }

    void skipSpace() {
        while (pos < text.size() &&
               (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
            ++pos;
        }
    }

    void expect(char c) {
        if (peek() != c) {
            malformed(std::string("'") + c + "' expected at byte " + std::to_string(pos));
        }
        ++pos;
    }

    void requireFirst(bool& seen, const std::string& key) const {
        if (seen) {
            malformed("the key '" + key + "' appears twice");
        }
        seen = true;
    }

    std::string parseString() {
        const char quote = peek();
        if (quote != '\'' && quote != '"') {
            malformed("a quoted string expected at byte " + std::to_string(pos));
        }
        // The string ends at the next quote of the same kind, so "it's" in double quotes is read
        // whole. Escapes are not interpreted: a backslash is refused below, since an escaped quote
        // would end the search too early.
        const std::size_t end = text.find(quote, pos + 1);
        if (end == std::string::npos) {
            malformed("a string is not closed");
        }
        std::string value = text.substr(pos + 1, end - pos - 1);
        if (value.find('\\') != std::string::npos) {
            malformed("an escape sequence in a string");
        }
        pos = end + 1;
        return value;
    }

    bool parseBool() {
        // compare looks at no more characters than the text has left, so a header cut off inside
        // the word simply does not match.
        if (text.compare(pos, 4, "True") == 0) {
            pos += 4;
            return true;
        }
        if (text.compare(pos, 5, "False") == 0) {
            pos += 5;
            return false;
        }
        malformed("fortran_order is neither True nor False");
    }

    // Reads "(5,)" as one dimension and "(3, 2)" as two. The comma is needed between numbers but
    // may also stand last, while "(3 2)" is refused because a digit follows where ',' or ')' is
    // due.
    std::vector<long long> parseShape() {
        std::vector<long long> shape;
        expect('(');
        skipSpace();
        while (peek() != ')') {
            if (peek() < '0' || peek() > '9') {
                malformed("the shape holds something other than non-negative integers");
            }
            long long value = 0;
            while (peek() >= '0' && peek() <= '9') {
                // Tested before the multiplication, because signed overflow is undefined. With
                // value at most (LLONG_MAX - 9) / 10, even a following digit 9 gives a result that
                // still fits.
                if (value > (LLONG_MAX - 9) / 10) {
                    malformed("a dimension of the shape is too large");
                }
                value = value * 10 + (text[pos] - '0');
                ++pos;
            }
            // Files written by Python 2 mark long integers.
            if (peek() == 'L') {
                ++pos;
            }
            shape.push_back(value);
            skipSpace();
            if (peek() == ',') {
                ++pos;
                skipSpace();
            } else if (peek() != ')') {
                malformed("',' or ')' expected in the shape");
            }
        }
        ++pos;
        return shape;
    }

    // A descr is a byte order ('<' little-endian, '>' big-endian, '=' or '|' this machine's, as
    // numpy takes them; numpy writes '|' for single-byte types), a kind and a size in bytes.
    void setType(NpyHeader& header, const std::string& descr) const {
        const bool ordered = descr.size() == 3 && (descr[0] == '<' || descr[0] == '>' ||
                                                   descr[0] == '=' || descr[0] == '|');
        const char kind = ordered ? descr[1] : '\0';
        const int size = ordered ? descr[2] - '0' : 0;
        const bool known =
            (kind == 'f' && (size == 2 || size == 4 || size == 8)) ||
            ((kind == 'i' || kind == 'u') && (size == 1 || size == 2 || size == 4 || size == 8)) ||
            (kind == 'b' && size == 1);
        if (!known) {
            refuse(what, path, "unsupported element type '" + descr + "'; " + readTypes);
        }
        header.bigEndian = descr[0] == '>' || (descr[0] != '<' && !hostIsLittleEndian());
        header.kind = kind;
        header.itemSize = size;
    }

    // References to the caller's strings, not copies.
    const std::string& text;
    const std::string& what;
    const std::string& path;
    // Index of the next unread character; it never passes text.size(), which text.compare in
    // parseBool needs in order not to throw.
    std::size_t pos = 0;
};

// Builds the value by shifts, so the result is the same on hosts of either byte order. The bytes
// 0x01 0x02 give 0x0201 = 513 as little-endian and 0x0102 = 258 as big-endian. size is at most 8,
// the width of the result.
unsigned long long loadUnsigned(const unsigned char* bytes, int size, bool bigEndian) {
    unsigned long long value = 0;
    for (int b = 0; b < size; ++b) {
        const int shift = 8 * (bigEndian ? size - 1 - b : b);
        value |= static_cast<unsigned long long>(bytes[b]) << shift;
    }
    return value;
}

// The inverse of loadUnsigned for little-endian bytes; the cast keeps the low 8 bits of each
// shifted value. 118 stored in 2 bytes becomes 0x76 0x00.
void storeLittle(unsigned long long value, int size, unsigned char* bytes) {
    for (int b = 0; b < size; ++b) {
        bytes[b] = static_cast<unsigned char>(value >> (8 * b));
    }
}

// The double of an IEEE binary16 value, exactly, as numpy converts it: subnormals normalised,
// infinities kept, a NaN keeping its sign and its payload shifted to the top of the double's
// (a signalling NaN stays signalling).
double halfToDouble(std::uint16_t half) {
    const std::uint64_t sign = static_cast<std::uint64_t>(half & 0x8000U) << 48;
    const unsigned exponent = (half >> 10) & 0x1FU;
    const std::uint64_t mantissa = half & 0x3FFU;
    std::uint64_t bits = sign;
    if (exponent == 0x1F) {
        bits |= 0x7FF0000000000000ULL | (mantissa << 42);
    } else if (exponent != 0) {
        bits |= (static_cast<std::uint64_t>(exponent + 1023 - 15) << 52) | (mantissa << 42);
    } else if (mantissa != 0) {
        // A subnormal half is mantissa * 2^-24, a normal double.
        const double magnitude = std::ldexp(static_cast<double>(mantissa), -24);
        return sign != 0 ? -magnitude : magnitude;
    }
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The integer of a signed element of size bytes whose bits are raw.
std::int64_t signedValue(unsigned long long raw, int size) {
    if (size == 8) {
        std::int64_t value;
        std::memcpy(&value, &raw, sizeof value);
        return value;
    }
    const int bits = 8 * size;
    const auto value = static_cast<std::int64_t>(raw);
    return (raw >> (bits - 1)) != 0 ? value - (std::int64_t{1} << bits) : value;
}

double decodeOne(const NpyHeader& header, const unsigned char* bytes, bool& exact) {
    const unsigned long long raw = loadUnsigned(bytes, header.itemSize, header.bigEndian);
    switch (header.kind) {
        case 'f':
            if (header.itemSize == 8) {
                double value;
                std::memcpy(&value, &raw, sizeof value);
                return value;
            }
            if (header.itemSize == 4) {
                const auto narrow = static_cast<std::uint32_t>(raw);
                float value;
                std::memcpy(&value, &narrow, sizeof value);
                return static_cast<double>(value);
            }
            return halfToDouble(static_cast<std::uint16_t>(raw));
        case 'b':
            // numpy reads any byte other than 0 as True.
            return raw != 0 ? 1.0 : 0.0;
        case 'u':
            exact = raw <= static_cast<unsigned long long>(exactIntegerLimit);
            return static_cast<double>(raw);
        default: {
            const std::int64_t value = signedValue(raw, header.itemSize);
            exact = value >= -exactIntegerLimit && value <= exactIntegerLimit;
            return static_cast<double>(value);
        }
    }
}

}  // namespace

bool hostIsLittleEndian() {
    // The value 1 in two bytes has its 1 in the first byte only when the low byte comes first.
    const std::uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

FileDescriptor::~FileDescriptor() { reset(); }

void FileDescriptor::reset(int descriptor) noexcept {
    if (fd >= 0) {
        ::close(fd);
    }
    fd = descriptor;
}

int openRegularFile(const std::string& path, const std::string& what, FileIdentity& identity) {
    requireNoNullByte(path, what);
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        refuse(what, path, "cannot open it: " + describe(errno));
    }
    struct stat info {};
    if (fstat(file.get(), &info) != 0) {
        refuse(what, path, "cannot read it: " + describe(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        const char* kind = S_ISDIR(info.st_mode)    ? "a directory"
                           : S_ISFIFO(info.st_mode) ? "a FIFO"
                           : S_ISCHR(info.st_mode)  ? "a character device"
                           : S_ISBLK(info.st_mode)  ? "a block device"
                           : S_ISSOCK(info.st_mode) ? "a socket"
                                                    : "of an unknown type";
        refuse(what, path, std::string("is not a regular file (") + kind + ")");
    }
    identity = identityOf(file.get(), path, what);
    return file.release();
}

FileIdentity identityOf(int fd, const std::string& path, const std::string& what) {
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        refuse(what, path, "cannot read it: " + describe(errno));
    }
    FileIdentity identity;
    identity.device = static_cast<long long>(info.st_dev);
    identity.inode = static_cast<long long>(info.st_ino);
    identity.size = static_cast<long long>(info.st_size);
    identity.modifiedSeconds = static_cast<long long>(info.st_mtim.tv_sec);
    identity.modifiedNanoseconds = static_cast<long long>(info.st_mtim.tv_nsec);
    return identity;
}

void requireUnchanged(int fd, const FileIdentity& identity, const std::string& path,
                      const std::string& what) {
    if (identityOf(fd, path, what) != identity) {
        refuse(what, path, "changed while it was read");
    }
}

void readExactly(int fd, void* bytes, std::size_t size, long long offset, const std::string& path,
                 const std::string& what) {
    if (readFully(fd, bytes, size, offset, what, path) != size) {
        refuse(what, path, "changed while it was read");
    }
}

NpyHeader readNpyHeader(int fd, const std::string& path, const std::string& what) {
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        refuse(what, path, "cannot read it: " + describe(errno));
    }
    // A directory can be opened for reading, so it is named here with its own reason before any
    // read is tried.
    if (S_ISDIR(info.st_mode)) {
        refuse(what, path, "cannot read it: " + describe(EISDIR));
    }
    // Sized for the 4-byte length field of versions 2.0 and 3.0. With version 1.0 the last two
    // bytes already belong to the header text, which is read again from lengthEnd below.
    unsigned char preamble[preambleLength] = {};
    const std::size_t got = readFully(fd, preamble, preambleLength, 0, what, path);
    // Eight bytes must be there before the version can be looked at. A shorter file is called "not
    // a .npy file", while one that ends within the length field is called truncated further down.
    if (got < magicLength + 2 || std::memcmp(preamble, magic, magicLength) != 0) {
        refuse(what, path, "not a .npy file (it does not begin with the .npy magic string)");
    }
    const int major = preamble[magicLength];
    const int minor = preamble[magicLength + 1];
    if (major < 1 || major > 3 || minor != 0) {
        refuse(what, path,
               "unsupported .npy format version " + std::to_string(major) + "." +
                   std::to_string(minor) + "; versions 1.0, 2.0 and 3.0 are read");
    }
    const int lengthSize = major == 1 ? 2 : 4;
    const std::size_t lengthEnd = magicLength + 2 + lengthSize;
    if (got < lengthEnd) {
        refuse(what, path, "truncated: the file ends inside the .npy header");
    }
    // The length field is little-endian whatever the byte order of the elements, and it counts
    // only the text after itself.
    const auto headerLength =
        static_cast<long long>(loadUnsigned(preamble + magicLength + 2, lengthSize, false));
    const long long fileSize = static_cast<long long>(info.st_size);
    // st_size gives the content's length for regular files, so only those are judged by it; for
    // others the short read below reveals the truncation.
    if (static_cast<long long>(lengthEnd) + headerLength > fileSize && S_ISREG(info.st_mode)) {
        refuse(what, path, "truncated: the file ends inside the .npy header");
    }
    // Must come before the string is allocated, since a 4-byte field can claim up to 4 GiB.
    if (headerLength > maxHeaderLength) {
        refuse(
            what, path,
            "malformed .npy header: a header length of " + std::to_string(headerLength) + " bytes");
    }
    // With a length of 0 nothing is read, and the parser refuses the empty text for want of '{'.
    std::string text(static_cast<std::size_t>(headerLength), '\0');
    if (readFully(fd, &text[0], text.size(), static_cast<long long>(lengthEnd), what, path) !=
        text.size()) {
        refuse(what, path, "truncated: the file ends inside the .npy header");
    }
    // Versions 1.0 and 2.0 hold Latin-1 text, 3.0 UTF-8; the keys and values read here are ASCII
    // either way, and any other byte is refused by the parser.
    NpyHeader header = HeaderParser(text, what, path).parse();
    header.dataOffset = static_cast<long long>(lengthEnd) + headerLength;
    // Each dimension is below 2^63 / 10; their product in bytes must fit 64 bits before the file
    // size can bound it.
    const long long limit = LLONG_MAX / 8;
    // Dividing the limit avoids the very overflow being tested for, and a zero rows is skipped
    // because it cannot divide and makes the product 0 anyway. Taking LLONG_MAX / 8 leaves room
    // for the larger item size that dataBytes multiplies in last.
    if (header.rows != 0 && header.cols > limit / header.rows) {
        refuse(what, path,
               "the header's shape " + std::to_string(header.rows) + " x " +
                   std::to_string(header.cols) + " is too large for any file");
    }
    const long long available = fileSize - header.dataOffset;
    if (header.dataBytes() > available) {
        refuse(what, path,
               "truncated: the header promises " + std::to_string(header.rows) + " x " +
                   std::to_string(header.cols) + " elements of " + std::to_string(header.itemSize) +
                   " bytes (" + std::to_string(header.dataBytes()) + " bytes), but " +
                   std::to_string(available) + " bytes follow the header");
    }
    return header;
}

bool npyFileBytes(long long rows, long long cols, long long itemSize, long long dataOffset,
                  long long& bytes) {
    long long elements = 0;
    long long data = 0;
    long long total = 0;
    if (rows < 0 || cols < 0 || itemSize < 0 || dataOffset < 0 ||
        __builtin_mul_overflow(rows, cols, &elements) ||
        __builtin_mul_overflow(elements, itemSize, &data) ||
        __builtin_add_overflow(data, dataOffset, &total)) {
        return false;
    }
    bytes = total;
    return true;
}

NpyBlockRuns npyBlockRuns(long long rows, long long cols, long long blockCols, long long colOffset,
                          long long itemSize, long long dataOffset, bool fortranOrder) {
    long long fileBytes = 0;
    if (blockCols < 0 || colOffset < 0 || colOffset > cols - blockCols ||
        !npyFileBytes(rows, cols, itemSize, dataOffset, fileBytes)) {
        throw std::length_error("the " + std::to_string(rows) + " x " + std::to_string(blockCols) +
                                " block at column " + std::to_string(colOffset) + " of a " +
                                std::to_string(rows) + " x " + std::to_string(cols) +
                                " array lies outside what a file can hold");
    }
    // Every offset below is at most fileBytes.
    NpyBlockRuns runs;
    if (rows == 0 || blockCols == 0) {
        return runs;
    }
    if (fortranOrder || rows == 1 || blockCols == cols) {
        // Column j of a Fortran-order array starts at element j * rows: the block's columns touch.
        // A C-order block of one row, or of every column, is the rows one after the other.
        runs.count = 1;
        runs.length = rows * blockCols;
        runs.first = dataOffset + (fortranOrder ? colOffset * rows : colOffset) * itemSize;
        runs.stride = runs.length * itemSize;
        return runs;
    }
    // Row i of the block starts at element i * cols + colOffset.
    runs.count = rows;
    runs.length = blockCols;
    runs.first = dataOffset + colOffset * itemSize;
    runs.stride = cols * itemSize;
    return runs;
}

std::string npyHeaderFor(long long rows, long long cols) {
    // The dict as numpy writes it: keys in sorted order, then spare spaces so that the first
    // dimension can grow to 21 digits in place.
    const std::string first = std::to_string(rows);
    std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + first + ", " +
                       std::to_string(cols) + "), }";
    const std::size_t growthDigits = 21;
    dict.append(growthDigits > first.size() ? growthDigits - first.size() : 0, ' ');
    // Pad with spaces and a final newline to a multiple of 64 bytes from the file's start.
    std::string out;
    // Tries the 2-byte length field of version 1.0 first and goes on to the 4-byte one only if the
    // length exceeds 65535. The padding is worked out anew each time, because the field's size
    // shifts everything after it.
    for (const int lengthSize : {2, 4}) {
        const long long fixed = static_cast<long long>(magicLength) + 2 + lengthSize;
        const long long unpadded = fixed + static_cast<long long>(dict.size()) + 1;
        // Lies between 1 and 64: an already aligned header gets a full 64 more. For a 3 x 2 matrix
        // the dict has 79 bytes with its spare spaces, unpadded is 10 + 79 + 1 = 90, padding is 64
        // - 26 = 38, the stored length is 118 and the data starts at 10 + 118 = 128.
        const long long padding = headerAlign - unpadded % headerAlign;
        const long long length = static_cast<long long>(dict.size()) + padding + 1;
        if (lengthSize == 2 && length > 0xFFFF) {
            continue;
        }
        // The explicit length matters for the later pieces too: the minor version and the length
        // bytes may be NUL, which a C-string append would stop at.
        out.assign(magic, magicLength);
        out += static_cast<char>(lengthSize == 2 ? 1 : 2);
        out += '\0';
        unsigned char lengthBytes[4];
        storeLittle(static_cast<unsigned long long>(length), lengthSize, lengthBytes);
        out.append(reinterpret_cast<const char*>(lengthBytes), lengthSize);
        out += dict;
        out.append(static_cast<std::size_t>(padding), ' ');
        out += '\n';
        break;
    }
    return out;
}

std::size_t decodeNpyElements(const NpyHeader& header, const void* in, std::size_t count,
                              double* out) {
    const auto* bytes = static_cast<const unsigned char*>(in);
    const auto item = static_cast<std::size_t>(header.itemSize);
    bool exact = true;
    if (item == sizeof(double)) {
        // Same size: in place element by element, each read before it is overwritten.
        for (std::size_t k = 0; k < count; ++k) {
            const double value = decodeOne(header, bytes + k * item, exact);
            // Returning before out[k] is written leaves element k's file bytes intact even in
            // place, so npyIntegerAt can still read the offending integer from the same buffer.
            if (!exact) {
                return k;
            }
            out[k] = value;
        }
        return count;
    }
    // Narrower elements widen backwards, so that in place each element's bytes are read before
    // the wider results reach them. Such types (every type but i8 and u8) are always exact.
    for (std::size_t k = count; k-- > 0;) {
        out[k] = decodeOne(header, bytes + k * item, exact);
    }
    return count;
}

std::string npyIntegerAt(const NpyHeader& header, const void* in, std::size_t index) {
    const auto* bytes =
        static_cast<const unsigned char*>(in) + index * static_cast<std::size_t>(header.itemSize);
    const unsigned long long raw = loadUnsigned(bytes, header.itemSize, header.bigEndian);
    return header.kind == 'u' ? std::to_string(raw)
                              : std::to_string(signedValue(raw, header.itemSize));
}

// Divides once for the starting position and then steps, so a sequence can be placed in
// consecutive chunks. With rows = 3, blockCols = 4 and first = 4, the values go to (1, 1), (2, 1)
// and (0, 2), which are block indices 5, 9 and 2. rows must not be 0, even when count is.
void placeColumnMajor(const double* values, long long first, std::size_t count, long long rows,
                      long long blockCols, double* block) {
    long long row = first % rows;
    long long col = first / rows;
    for (std::size_t k = 0; k < count; ++k) {
        block[row * blockCols + col] = values[k];
        if (++row == rows) {
            row = 0;
            ++col;
        }
    }
}

void encodeLittleEndianDoubles(const double* in, std::size_t count, void* out) {
    auto* bytes = static_cast<unsigned char*>(out);
    for (std::size_t k = 0; k < count; ++k) {
        std::uint64_t raw;
        // Each double is copied out whole before its own 8 bytes are overwritten, which is what
        // allows in and out to be the same address.
        std::memcpy(&raw, in + k, sizeof raw);
        storeLittle(raw, 8, bytes + 8 * k);
    }
}

ReplacementFile::ReplacementFile(const std::string& destination, const std::string& operation)
    : path(destination), what(operation) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    requireNoNullByte(path, what);
    std::random_device source;
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof letters) - 2);
    // Names are tried until one is new; a hundred collisions in a row mean something else is wrong.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = path + ".tmp.";
        for (int c = 0; c < 6; ++c) {
            name += letters[pick(source)];
        }
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // A move allocates nothing: once the file exists, nothing may throw before the
            // destructor is sure to remove it.
            tempPath = std::move(name);
            return;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    refuse(what, path, "cannot create a temporary file beside it: " + describe(errno));
}

void ReplacementFile::requireCreatableBeside(const std::string& path, const std::string& what) {
    requireNoNullByte(path, what);
    if (faccessat(AT_FDCWD, directoryOf(path).c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        refuse(what, path, "cannot create a temporary file beside it: " + describe(errno));
    }
}

ReplacementFile::~ReplacementFile() {
    // Still open only if finish was not reached or failed before its close.
    if (fd >= 0) {
        ::close(fd);
    }
    if (!committed && !tempPath.empty()) {
        unlink(tempPath.c_str());
    }
}

void ReplacementFile::fail(const std::string& doing, int error) const {
    refuse(what, path, doing + ": " + describe(error));
}

// pwrite takes its own offset, so ranges may be written in any order. After a short write the rest
// follows: 4 of 10 bytes written leaves 6 to write at offset + 4.
void ReplacementFile::writeAt(const void* bytes, std::size_t size, long long offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put =
            pwrite(fd, static_cast<const char*>(bytes) + done, size - done, offset + done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot write it", errno);
        }
        done += static_cast<std::size_t>(put);
    }
}

void ReplacementFile::reserve(long long size) {
    if (size <= 0) {
        return;
    }
    int error = 0;
    do {
        // Mode 0 also extends the file to size, so the size later given to finish must be no
        // smaller than this one.
        error = fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0 ? 0 : errno;
    } while (error == EINTR);
    // These two codes mean that the filesystem or the kernel lacks the operation, which is
    // tolerated because reserving is only an early check.
    if (error != 0 && error != EOPNOTSUPP && error != ENOSYS) {
        fail("cannot write it", error);
    }
}

void ReplacementFile::finish(long long size) {
    // Comes before the rename in commit, so that the destination's name never points at data still
    // waiting to be written; delayed write errors also surface here.
    if (fsync(fd) != 0) {
        fail("cannot write it", errno);
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        fail("cannot write it", errno);
    }
    if (static_cast<long long>(info.st_size) != size) {
        refuse(what, path,
               "cannot write it: the temporary file holds " + std::to_string(info.st_size) +
                   " bytes, not " + std::to_string(size));
    }
    // fd is cleared before closing so that the destructor cannot close the same number again if
    // close reports an error and fail throws.
    const int closing = fd;
    fd = -1;
    if (::close(closing) != 0) {
        fail("cannot write it", errno);
    }
}

void ReplacementFile::commit() {
    // Named before the rename: once the file is in place, nothing may throw.
    const std::string directory = directoryOf(path);
    if (std::rename(tempPath.c_str(), path.c_str()) != 0) {
        fail("cannot rename the temporary file '" + tempPath + "' onto it", errno);
    }
    committed = true;
    // Make the new entry itself durable; the file is in place whatever this reports.
    const int dirFd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        ::close(dirFd);
    }
}

}  // namespace distmatrix
