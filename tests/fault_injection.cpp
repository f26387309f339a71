// The hooks of matrix_benchmark_faults, the test build of the benchmark:
// DISTMATRIX_FAULT="rank=R,size=N" makes rank R throw std::runtime_error as size N begins, once the
// rows of the smaller sizes are written, while the other ranks wait in the first barrier of size
// N. Unset or empty, nothing is thrown; a malformed value throws std::invalid_argument on every
// rank before results.csv is opened.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "benchmarkhooks.h"

namespace {

struct FaultPoint {
    int rank = -1;
    int size = -1;
};

// A decimal number without sign, spaces or leading zeros, below 2^31; -1 when text is none.
int parseFaultNumber(const std::string& text) {
    if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0')) {
        return -1;
    }
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return -1;
        }
        value = 10 * value + (c - '0');
    }
    return value;
}

FaultPoint faultFromEnvironment() {
    const char* value = std::getenv("DISTMATRIX_FAULT");
    if (value == nullptr || *value == '\0') {
        return {};
    }
    const std::string text(value);
    const std::string rankKey = "rank=";
    const std::string sizeKey = ",size=";
    const std::size_t comma = text.find(sizeKey);
    FaultPoint point;
    if (text.compare(0, rankKey.size(), rankKey) == 0 && comma != std::string::npos) {
        point.rank = parseFaultNumber(text.substr(rankKey.size(), comma - rankKey.size()));
        point.size = parseFaultNumber(text.substr(comma + sizeKey.size()));
    }
    if (point.rank < 0 || point.size < 0) {
        throw std::invalid_argument("DISTMATRIX_FAULT must be \"rank=R,size=N\", not \"" + text +
                                    "\"");
    }
    return point;
}

void injectFault(const FaultPoint& point, int rank, int n) {
    if (point.rank == rank && point.size == n) {
        throw std::runtime_error("injected fault on rank " + std::to_string(rank) + " at size " +
                                 std::to_string(n));
    }
}

FaultPoint fault;

}  // namespace

namespace distmatrix {

void benchmarkStarting(int /*rank*/) { fault = faultFromEnvironment(); }

void benchmarkSizeStarting(int rank, int n) { injectFault(fault, rank, n); }

}  // namespace distmatrix
