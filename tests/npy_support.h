/*
 * Supplies both sides of the .npy checks: files numpy wrote with the values they should load as,
 * and damaged files built in memory with the message each should cause. The manifest gives the
 * fixtures; their expected elements are computed from a rule named there, or read from a companion
 * file where the rule is "astype". expectFixtureValues compares a loaded block with them bit by
 * bit, and its column offset lets one process check just its own columns of a distributed matrix.
 * The damaged files come from a header text and a run of doubles, assembled by npyBytes and
 * f8Data, so no broken file has to be kept on disk.
 */
#pragma once

// What the .npy tests of the dense and the distributed matrix share: the files numpy wrote (see
// npy/make_fixtures.py), the values they hold, byte-level file helpers and the table of damaged
// files with the fault each must be refused with.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>

#include <gtest/gtest.h>

#include "test_support.h"

/// One file numpy wrote, as the manifest lists it.
struct NpyFixture {
    // Also the stem of the companion file NAME.f8. It is read with >>, so it cannot contain white
    // space.
    std::string name;
    int rows;
    int cols;
    bool sameBytes;      ///< Saving the loaded matrix gives back the file byte for byte.
    std::string values;  ///< "positional", "special", "limits" or "astype".
    /// For "astype": numpy's astype(np.float64) of the file, row-major (from NAME.f8).
    std::vector<double> expected;
};

/// The directory of numpy's files, from DISTMATRIX_NPY_FIXTURES; empty when unset.
inline std::string npyFixtureDir() {
    const char* dir = std::getenv("DISTMATRIX_NPY_FIXTURES");
    return dir ? dir : "";
}

// The whole file as raw bytes. A file that cannot be opened gives an empty string, the same as an
// empty file.
inline std::string readBytes(const std::string& path) {
    // Binary mode keeps the bytes from any newline translation.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the manifest record by record, five fields separated by white space: name, rows, cols, 0
// or 1 for sameBytes, and the rule for the values. Reading stops at the end or at the first record
// that does not parse; without a manifest the result is empty.
inline std::vector<NpyFixture> npyFixtures() {
    std::vector<NpyFixture> fixtures;
    std::ifstream manifest(npyFixtureDir() + "/manifest.txt");
    NpyFixture f;
    int same = 0;
    while (manifest >> f.name >> f.rows >> f.cols >> same >> f.values) {
        f.sameBytes = same != 0;
        // f is reused for every record, so the elements of an earlier "astype" fixture must not
        // stay in the next one.
        f.expected.clear();
        if (f.values == "astype") {
            // Little-endian doubles, as this machine stores them (the tests run little-endian).
            const std::string bytes = readBytes(npyFixtureDir() + "/" + f.name + ".f8");
            // Rounds down to whole doubles, so the copy below never reads past the bytes that were
            // found.
            f.expected.resize(bytes.size() / sizeof(double));
            std::memcpy(f.expected.data(), bytes.data(), f.expected.size() * sizeof(double));
        }
        fixtures.push_back(f);
    }
    return fixtures;
}

/// The bit patterns of the special values file, row-major, then 1.0 for the rest.
inline std::uint64_t specialBits(int i, int j) {
    static const std::uint64_t bits[] = {
        0x7FF8000000000123, 0x7FF4000000000001, 0xFFF8000000000000,
        0x8000000000000000, 0x0000000000000000, 0x7FF0000000000000,
        0xFFF0000000000000, 0x0000000000000001, 0x7FEFFFFFFFFFFFFF};
    // The table is laid out for rows of four: (1, 2) is entry 6, while (2, 1) gives 9, past the
    // last entry, and so 1.0.
    const int k = i * 4 + j;
    return k < 9 ? bits[k] : 0x3FF0000000000000;
}

/// The element (i, j) that the fixture holds.
inline double fixtureValue(const NpyFixture& f, int i, int j) {
    if (f.values == "special") {
        const std::uint64_t bits = specialBits(i, j);
        double value;
        // Copies the bits instead of converting the integer's value, so that a NaN keeps its
        // payload and a zero its sign.
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    if (f.values == "astype") {
        // Widened before multiplying, so the index is not limited to the range of int.
        const auto k = static_cast<std::size_t>(i) * static_cast<std::size_t>(f.cols) +
                       static_cast<std::size_t>(j);
        // A missing or short .f8 file gives NaN here instead of a read past the end.
        return k < f.expected.size() ? f.expected[k] : std::nan("");
    }
    if (f.values == "limits") {
        // 2^53, up to which a double holds every integer exactly.
        const double two53 = 9007199254740992.0;
        const double limits[2][2] = {{two53, -two53}, {0.0, 1.0}};
        // Valid for a 2 x 2 fixture only, as the indices are not checked.
        return limits[i][j];
    }
    // "positional", and any other rule not handled above: (2, 3) holds 2003, so an element that
    // lands in the wrong row or column shows where it came from.
    return 1000.0 * i + j;
}

/// Expects block to hold the fixture's columns firstCol .. firstCol + block.numCols() - 1, all
/// its rows, each element with the fixture's bits; reports the first three that differ.
inline void expectFixtureValues(const NpyFixture& f, const Matrix& block, int firstCol = 0) {
    EXPECT_EQ(block.numRows(), f.rows);
    // The expectations on the shape do not end the function, so the loops below bound themselves
    // by both shapes and still compare the part that overlaps.
    EXPECT_LE(firstCol + block.numCols(), f.cols);
    int wrong = 0;
    for (int i = 0; i < block.numRows() && i < f.rows; ++i) {
        for (int j = 0; j < block.numCols() && firstCol + j < f.cols; ++j) {
            const double expected = fixtureValue(f, i, firstCol + j);
            // Compares bits because == would take -0.0 for +0.0 and no NaN for itself. The count
            // rises only on a mismatch, which limits the output to three elements.
            if (!sameBits(block.get(i, j), expected) && ++wrong <= 3) {
                ADD_FAILURE() << "(" << i << ", " << firstCol + j << "): " << block.get(i, j)
                              << ", expected " << expected;
            }
        }
    }
}

/// Whether two element vectors hold the same bits, element for element.
inline bool sameElements(const std::vector<double>& a, const std::vector<double>& b) {
    // Empty vectors are settled before memcmp, since their data() may be null.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

/// The names in dir that start with prefix.
inline std::vector<std::string> entriesStartingWith(const std::string& dir,
                                                    const std::string& prefix) {
    std::vector<std::string> names;
    // A directory that cannot be opened gives no names. The order is whatever readdir returns, so
    // callers should not rely on it.
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            // Searching backwards from position 0 can match only at the start; an empty prefix
            // matches every entry, "." and ".." included.
            if (std::string(e->d_name).rfind(prefix, 0) == 0) {
                names.emplace_back(e->d_name);
            }
        }
        closedir(d);
    }
    return names;
}

// Creates the file or replaces all it held; the stream is flushed and closed on return.
inline void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// A .npy file of the given format version and header text, followed by data; the header is
/// padded to 64 bytes like numpy's.
inline std::string npyBytes(const std::string& dict, const std::string& data, int major = 1,
                            int minor = 0) {
    // Format 1 stores the header's length in two bytes, later ones in four.
    const int lengthSize = major == 1 ? 2 : 4;
    std::string header = dict;
    // Magic and version (8 bytes), the length field, the text and the closing newline.
    const std::size_t unpadded = 8 + lengthSize + header.size() + 1;
    // Adds 0 to 63 spaces. A 59-character text in format 1 makes 70 bytes; (70 + 63) % 64 is 5, so
    // 58 spaces bring the data to offset 128. A total already at 64 gets none.
    header.append(63 - (unpadded + 63) % 64, ' ');
    header += '\n';
    std::string out = "\x93NUMPY";
    out += static_cast<char>(major);
    out += static_cast<char>(minor);
    // Little-endian, counting the padding and the newline: 118 is written as 0x76, 0x00.
    for (int b = 0; b < lengthSize; ++b) {
        out += static_cast<char>((header.size() >> (8 * b)) & 0xFF);
    }
    return out + header + data;
}

/// n little-endian doubles 0, 1, 2, ...
inline std::string f8Data(int n) {
    std::string data(static_cast<std::size_t>(n) * 8, '\0');
    for (int k = 0; k < n; ++k) {
        const double value = k;
        // Copies this machine's own representation, hence little-endian only on a little-endian
        // host.
        std::memcpy(&data[static_cast<std::size_t>(k) * 8], &value, 8);
    }
    return data;
}

/// A damaged file and the fault it must be refused with (the text after "'path': ").
struct DamagedNpy {
    // A label for the case; not a file name, as some hold spaces or dots.
    const char* name;
    std::string bytes;
    std::string fault;
};

inline std::vector<DamagedNpy> damagedNpyFiles() {
    const std::string dict34 = "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 4), }";
    // The sound file that several cases cut or alter: 128 bytes up to the data, then 96 bytes of
    // elements.
    const std::string good = npyBytes(dict34, f8Data(12));
    std::string beyond53(8 * 4, '\0');
    // The first integer that a double cannot hold. As the fourth element of a 2 x 2 array in C
    // order it is (1, 1), and the zeros before it are no fault.
    const std::int64_t big = (std::int64_t{1} << 53) + 1;
    std::memcpy(&beyond53[8 * 3], &big, 8);
    // Some files have two faults, and the text fixes which is reported: "f16" and "complex" carry
    // 32 bytes where 64 are due, yet the type must be named, not the truncation. "u8 beyond 2^63"
    // also checks the reported position: its third element is (0, 1) because the order is
    // Fortran's, where C order would make it (1, 0). Its value has all bits set, so it reads the
    // same in either byte order, but would be -1 if taken as signed.
    return {
        {"empty", "", "not a .npy file (it does not begin with the .npy magic string)"},
        {"text", "hello, world\n",
         "not a .npy file (it does not begin with the .npy magic string)"},
        {"magic", "\x93NUMPZ" + good.substr(6),
         "not a .npy file (it does not begin with the .npy magic string)"},
        {"version 4.0", npyBytes(dict34, f8Data(12), 4, 0),
         "unsupported .npy format version 4.0; versions 1.0, 2.0 and 3.0 are read"},
        {"version 1.1", npyBytes(dict34, f8Data(12), 1, 1),
         "unsupported .npy format version 1.1; versions 1.0, 2.0 and 3.0 are read"},
        {"header cut", good.substr(0, 40), "truncated: the file ends inside the .npy header"},
        {"data cut", good.substr(0, good.size() - 20),
         "truncated: the header promises 3 x 4 elements of 8 bytes (96 bytes), but 76 bytes "
         "follow the header"},
        {"lying shape",
         npyBytes("{'descr': '<f8', 'fortran_order': False, 'shape': (4, 4), }", f8Data(12)),
         "truncated: the header promises 4 x 4 elements of 8 bytes (128 bytes), but 96 bytes "
         "follow the header"},
        {"complex",
         npyBytes("{'descr': '<c16', 'fortran_order': False, 'shape': (2, 2), }", f8Data(4)),
         "unsupported element type '<c16'; f8, f4, f2, i8, i4, i2, i1, u8, u4, u2, u1 and b1 are "
         "read"},
        {"object",
         npyBytes("{'descr': '|O', 'fortran_order': False, 'shape': (2, 2), }", f8Data(4)),
         "unsupported element type '|O'; f8, f4, f2, i8, i4, i2, i1, u8, u4, u2, u1 and b1 are "
         "read"},
        {"string",
         npyBytes("{'descr': '<U4', 'fortran_order': False, 'shape': (2, 2), }", f8Data(4)),
         "unsupported element type '<U4'; f8, f4, f2, i8, i4, i2, i1, u8, u4, u2, u1 and b1 are "
         "read"},
        {"f16", npyBytes("{'descr': '<f16', 'fortran_order': False, 'shape': (2, 2), }", f8Data(4)),
         "unsupported element type '<f16'; f8, f4, f2, i8, i4, i2, i1, u8, u4, u2, u1 and b1 are "
         "read"},
        {"u3", npyBytes("{'descr': '<u3', 'fortran_order': False, 'shape': (2, 2), }", f8Data(4)),
         "unsupported element type '<u3'; f8, f4, f2, i8, i4, i2, i1, u8, u4, u2, u1 and b1 are "
         "read"},
        {"bare descr",
         npyBytes("{'descr': 'u2', 'fortran_order': False, 'shape': (2, 2), }", f8Data(4)),
         "unsupported element type 'u2'; f8, f4, f2, i8, i4, i2, i1, u8, u4, u2, u1 and b1 are "
         "read"},
        {"structured",
         npyBytes("{'descr': [('a', '<f8')], 'fortran_order': False, 'shape': (2,), }", f8Data(2)),
         "unsupported element type (a structured or non-string descr); f8, f4, f2, i8, i4, i2, i1, "
         "u8, u4, u2, u1 and b1 are read"},
        {"3-D",
         npyBytes("{'descr': '<f8', 'fortran_order': False, 'shape': (1, 2, 2), }", f8Data(4)),
         "holds a 3-dimensional array; only 1-D and 2-D arrays are read"},
        {"0-D", npyBytes("{'descr': '<f8', 'fortran_order': False, 'shape': (), }", f8Data(1)),
         "holds a 0-dimensional array; only 1-D and 2-D arrays are read"},
        {"no order", npyBytes("{'descr': '<f8', 'shape': (3, 4), }", f8Data(12)),
         "malformed .npy header: the header lacks 'fortran_order'"},
        {"extra key",
         npyBytes("{'descr': '<f8', 'fortran_order': False, 'shape': (3, 4), 'x': 1, }",
                  f8Data(12)),
         "malformed .npy header: the header has the unexpected key 'x'"},
        {"negative",
         npyBytes("{'descr': '<f8', 'fortran_order': False, 'shape': (-3, 4), }", f8Data(12)),
         "malformed .npy header: the shape holds something other than non-negative integers"},
        {"unclosed",
         npyBytes("{'descr': '<f8', 'fortran_order': False, 'shape': (3, 4)", f8Data(12)),
         "malformed .npy header: ',' or '}' expected after the value of 'shape'"},
        {"order", npyBytes("{'descr': '<f8', 'fortran_order': 0, 'shape': (3, 4), }", f8Data(12)),
         "malformed .npy header: fortran_order is neither True nor False"},
        {"beyond 2^53",
         npyBytes("{'descr': '<i8', 'fortran_order': False, 'shape': (2, 2), }", beyond53),
         "element (1, 1) holds 9007199254740993, beyond 2^53, which a double may not hold "
         "exactly"},
        {"u8 beyond 2^53",
         npyBytes("{'descr': '<u8', 'fortran_order': False, 'shape': (2, 2), }", beyond53),
         "element (1, 1) holds 9007199254740993, beyond 2^53, which a double may not hold "
         "exactly"},
        {"u8 beyond 2^63",
         npyBytes("{'descr': '>u8', 'fortran_order': True, 'shape': (2, 2), }",
                  std::string(8 * 2, '\0') + std::string(8, '\xff') + std::string(8, '\0')),
         "element (0, 1) holds 18446744073709551615, beyond 2^53, which a double may not hold "
         "exactly"},
    };
}
