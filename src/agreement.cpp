// The cross-rank argument check: one reduction of the operation, the communicator's size and the
// arguments, and on a mismatch the message that every process throws. Relies on MPI's C interface.
#include "agreement.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <mpi.h>

namespace distmatrix {

namespace agreement {

namespace {

// The values every process sends to the argument check: the operation, the communicator's size
// and up to maxArguments arguments, unused slots 0. The count is the same for every operation, so
// two processes that call different collectives still meet in one reduction of equal length.
constexpr int maxArguments = 8;
constexpr int checkedSlots = 2 + maxArguments;

long long operationCode(const char* operation) {
    // FNV-1a over the name: the same on every process, different for the operations here.
    unsigned long long hash = 1469598103934665603ULL;
    for (const char* c = operation; *c != '\0'; ++c) {
        hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ULL;
    }
    return static_cast<long long>(hash >> 2);
}

std::string argumentList(const std::vector<Argument>& arguments, const long long* values,
                         const long long* reference) {
    std::string text;
    for (std::size_t a = 0; a < arguments.size(); ++a) {
        if (values[2 + a] != reference[2 + a]) {
            text += (text.empty() ? "" : ", ") + std::string(arguments[a].name) + " = " +
                    std::to_string(values[2 + a]);
        }
    }
    return text;
}

}  // namespace

void requireSameArguments(const char* operation, MPI_Comm comm,
                          const std::vector<Argument>& arguments, const std::string& localFault) {
    if (arguments.size() > static_cast<std::size_t>(maxArguments)) {
        throw std::logic_error(std::string(operation) + ": too many arguments to check.");
    }
    int size = 0;
    MPI_Comm_size(comm, &size);
    long long values[checkedSlots] = {operationCode(operation), size};
    for (std::size_t a = 0; a < arguments.size(); ++a) {
        values[2 + a] = arguments[a].value;
    }

    // The minimum of each value and of its negation: all agree when the two meet. The last slot
    // is the largest fault flag.
    long long local[2 * checkedSlots + 1];
    long long reduced[2 * checkedSlots + 1];
    for (int k = 0; k < checkedSlots; ++k) {
        local[k] = values[k];
        local[checkedSlots + k] = -values[k];
    }
    local[2 * checkedSlots] = localFault.empty() ? 0 : -1;
    MPI_Allreduce(local, reduced, 2 * checkedSlots + 1, MPI_LONG_LONG, MPI_MIN, comm);
    bool agreed = reduced[2 * checkedSlots] == 0;
    for (int k = 0; k < checkedSlots; ++k) {
        agreed = agreed && reduced[k] == -reduced[checkedSlots + k];
    }
    if (agreed) {
        return;
    }

    // Rare: collect every process's values to find the first one that differs.
    constexpr int rowLength = checkedSlots + 1;
    long long mine[rowLength];
    std::copy(values, values + checkedSlots, mine);
    mine[checkedSlots] = localFault.empty() ? 0 : 1;
    std::vector<long long> table(static_cast<std::size_t>(size) * rowLength);
    MPI_Allgather(mine, rowLength, MPI_LONG_LONG, table.data(), rowLength, MPI_LONG_LONG, comm);
    const long long* first = table.data();
    int offender = 0;
    for (int p = 0; p < size; ++p) {
        const long long* row = first + static_cast<std::size_t>(p) * rowLength;
        if (row[checkedSlots] != 0 || !std::equal(row, row + checkedSlots, first)) {
            offender = p;
            break;
        }
    }
    const long long* row = first + static_cast<std::size_t>(offender) * rowLength;
    const std::string prefix = std::string(operation) + ": rank " + std::to_string(offender);
    if (row[checkedSlots] != 0) {
        // The offender says what is wrong with its arguments.
        std::string fault = localFault;
        int length = static_cast<int>(fault.size());
        MPI_Bcast(&length, 1, MPI_INT, offender, comm);
        fault.resize(length);
        MPI_Bcast(&fault[0], length, MPI_CHAR, offender, comm);
        throw std::invalid_argument(prefix + " " + fault + ".");
    }
    if (row[0] != first[0]) {
        throw std::invalid_argument(prefix + " called another collective operation than rank 0.");
    }
    if (row[1] != first[1]) {
        throw std::invalid_argument(prefix + " has a communicator of " + std::to_string(row[1]) +
                                    " processes, rank 0 one of " + std::to_string(first[1]) + ".");
    }
    throw std::invalid_argument(prefix + " passed " + argumentList(arguments, row, first) +
                                ", where rank 0 passed " + argumentList(arguments, first, row) +
                                ".");
}

}  // namespace agreement

}  // namespace distmatrix
