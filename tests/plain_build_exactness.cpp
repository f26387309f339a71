// The products of a build made outside CMake, against the defining loop bit for bit: every kernel
// this processor runs, on shapes around its blocks and on special values, NaN payloads included.
// Prints one line per kernel and returns 1 when any element differs.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "defined_product.h"
#include "matrix.h"
#include "productkernels.h"

namespace {

// Values with all fraction bits in use and, one in ten, a special value.
Matrix filled(int rows, int cols, std::mt19937& gen) {
    const double inf = std::numeric_limits<double>::infinity();
    // Two factors of 1e308 overflow to infinity, and doubles near 1e16 lie 2 apart, so small terms
    // added to a sum of that size are lost and a changed order of addition can show in the bits.
    const double specials[] = {payloadNaN(0x1234, false),
                               payloadNaN(0x5678, true),
                               inf,
                               -inf,
                               0.0,
                               -0.0,
                               std::numeric_limits<double>::denorm_min(),
                               1e308,
                               1e16,
                               -1e16};
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    // Both ends are included: with ten specials the draw runs from 0 to 90, and 0 to 9 index the
    // array, so 10 draws in 91 give a special value.
    std::uniform_int_distribution<int> pick(0, 9 * static_cast<int>(std::size(specials)));
    Matrix m(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const int choice = pick(gen);
            m.set(i, j,
                  choice < static_cast<int>(std::size(specials)) ? specials[choice]
                                                                 : value(gen) * 1e-3);
        }
    }
    return m;
}

// Elements of the kernel's product that differ in any bit from the defining loop's.
long differences(const std::string& kernel, const productkernels::Blocking& blocking,
                 const Matrix& a, const Matrix& b) {
    const int m = a.numRows(), depth = a.numCols(), n = b.numCols();
    std::vector<double> c(static_cast<std::size_t>(m) * n);
    // a is m x depth and b is depth x n, so the number after each data pointer is that operand's
    // column count.
    productkernels::multiply(kernel, blocking, m, n, depth, a.getData().data(), depth,
                             b.getData().data(), n, 1, c.data());
    const Matrix reference = referenceProduct(a, b);
    const std::vector<double>& expected = reference.getData();
    long count = 0;
    for (std::size_t f = 0; f < c.size(); ++f) {
        // Bytes are compared because == would take -0.0 for 0.0 and a NaN as unequal to itself.
        // The increment stands after the && so that each differing element is counted, while only
        // the first three are printed.
        if (std::memcmp(&c[f], &expected[f], sizeof(double)) != 0 && ++count <= 3) {
            std::uint64_t got = 0;
            std::uint64_t want = 0;
            std::memcpy(&got, &c[f], sizeof got);
            std::memcpy(&want, &expected[f], sizeof want);
            std::printf("%s, %dx%d times %dx%d: element %zu is %016llx instead of %016llx\n",
                        kernel.c_str(), m, depth, depth, n, f, static_cast<unsigned long long>(got),
                        static_cast<unsigned long long>(want));
        }
    }
    return count;
}

}  // namespace

int main() {
    // One generator serves all kernels in turn, so a kernel's operands depend on which kernels ran
    // before it; a skipped one draws nothing.
    std::mt19937 gen(20261221);
    long total = 0;
    for (const std::string& kernel : productkernels::forms()) {
        if (!productkernels::missingFeature(kernel).empty()) {
            std::printf("%s: skipped, this processor lacks %s\n", kernel.c_str(),
                        productkernels::missingFeature(kernel).c_str());
            continue;
        }
        const productkernels::Blocking machine = productkernels::blocking(kernel);
        productkernels::Blocking tiny = machine;
        // Blocks stay whole multiples of the tile but become small enough for modest shapes to
        // cross their edges: a depth of 91 is 18 blocks of 5 and a remainder of 1.
        tiny.blockRows = 2 * machine.tileRows;
        tiny.blockDepth = 5;
        tiny.blockCols = 2 * machine.tileCols;
        long differing = 0;
        long elements = 0;
        for (const productkernels::Blocking& blocking : {machine, tiny}) {
            // The sizes come from machine in both passes, so the third shape ends one row past a
            // tile and three past the machine's depth block even when tiny is in use.
            const int shapes[][3] = {{1, 1, 1},
                                     {37, 91, 53},
                                     {machine.tileRows + 1, machine.blockDepth + 3, 67},
                                     {64, 64, 64},
                                     {13, 300, machine.tileCols + 5}};
            for (const auto& shape : shapes) {
                const Matrix a = filled(shape[0], shape[1], gen);
                const Matrix b = filled(shape[1], shape[2], gen);
                differing += differences(kernel, blocking, a, b);
                // Counts elements of the result, so the depth shape[1] is left out: 37 x 91 times
                // 91 x 53 adds 1961.
                elements += static_cast<long>(shape[0]) * shape[2];
            }
        }
        std::printf("%s: %ld of %ld elements differ\n", kernel.c_str(), differing, elements);
        total += differing;
    }
    return total == 0 ? 0 : 1;
}
