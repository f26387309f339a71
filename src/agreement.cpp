// The cross-rank agreement: the argument check (one reduction of the operation, the communicator's
// size, the arguments and every process's fault flag), the settling of what failed after it, and
// the exception that every process then throws. Relies on MPI's C interface.
#include "agreement.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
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

std::string argumentList(std::initializer_list<Argument> arguments, const long long* values,
                         const long long* reference) {
    std::string text;
    std::size_t a = 0;
    for (const Argument& argument : arguments) {
        if (values[2 + a] != reference[2 + a]) {
            text += (text.empty() ? "" : ", ") + std::string(argument.name) + " = " +
                    std::to_string(values[2 + a]);
        }
        ++a;
    }
    return text;
}

// The kinds of fault that travel between the processes, each thrown as its own type.
enum FaultKind : int {
    noFault = 0,
    invalidArgument,
    domainError,
    lengthError,
    outOfRange,
    logicError,
    rangeError,
    overflowError,
    underflowError,
    runtimeError,
    badAlloc,
};

// std::bad_alloc with the message of the process that ran out of memory.
class SharedBadAlloc : public std::bad_alloc {
public:
    explicit SharedBadAlloc(std::string message) : text(std::move(message)) {}
    const char* what() const noexcept override { return text.c_str(); }

private:
    std::string text;
};

// The kind of the exception being handled; most derived types first.
int currentKind() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return badAlloc;
    } catch (const std::invalid_argument&) {
        return invalidArgument;
    } catch (const std::domain_error&) {
        return domainError;
    } catch (const std::length_error&) {
        return lengthError;
    } catch (const std::out_of_range&) {
        return outOfRange;
    } catch (const std::logic_error&) {
        return logicError;
    } catch (const std::range_error&) {
        return rangeError;
    } catch (const std::overflow_error&) {
        return overflowError;
    } catch (const std::underflow_error&) {
        return underflowError;
    } catch (...) {
        return runtimeError;
    }
}

}  // namespace

std::string mpiErrorText(int code) {
    char text[MPI_MAX_ERROR_STRING];
    int length = 0;
    if (MPI_Error_string(code, text, &length) != MPI_SUCCESS) {
        return "MPI error " + std::to_string(code);
    }
    return std::string(text, static_cast<std::size_t>(length));
}

int commSize(MPI_Comm comm) {
    int size = 0;
    checkMpi(MPI_Comm_size(comm, &size), "MPI_Comm_size");
    return size;
}

int commRank(MPI_Comm comm) {
    int rank = 0;
    checkMpi(MPI_Comm_rank(comm, &rank), "MPI_Comm_rank");
    return rank;
}

void checkMpi(int code, const char* call) {
    if (code != MPI_SUCCESS) {
        throw std::runtime_error(std::string(call) + " failed: " + mpiErrorText(code));
    }
}

Collective::Collective(const char* operationName, MPI_Comm communicator) noexcept
    : operation(operationName), comm(communicator) {}

void Collective::refuseArguments(const char* what) noexcept {
    record(invalidArgument, " ", what, ".");
}

void Collective::refuseArguments(const std::string& what) noexcept {
    refuseArguments(what.c_str());
}

void Collective::call(int code, const char* name) noexcept {
    if (code == MPI_SUCCESS || failed()) {
        return;
    }
    try {
        checkMpi(code, name);
    } catch (...) {
        recordCurrentException();
    }
}

void Collective::recordCurrentException() noexcept {
    const int faultKind = currentKind();
    try {
        throw;
    } catch (const std::exception& e) {
        // A message that begins with the operation's name names it once.
        const std::string prefix = std::string(operation) + ": ";
        const char* what = e.what();
        if (std::string(what).compare(0, prefix.size(), prefix) == 0) {
            what += prefix.size();
        }
        record(faultKind, ": ", what, "");
    } catch (...) {
        record(faultKind, ": ", "an exception that is no std::exception", "");
    }
}

void Collective::record(int faultKind, const char* separator, const char* what,
                        const char* end) noexcept {
    if (failed()) {
        return;
    }
    kind = faultKind;
    try {
        tail = std::string(separator) + what + end;
    } catch (...) {
        // Out of memory for the message itself: the type still travels.
        tail.clear();
    }
}

void Collective::throwFault(int rank, int faultKind, const std::string& faultTail) const {
    const std::string message =
        std::string(operation) + ": rank " + std::to_string(rank) + faultTail;
    switch (faultKind) {
        case invalidArgument:
            throw std::invalid_argument(message);
        case domainError:
            throw std::domain_error(message);
        case lengthError:
            throw std::length_error(message);
        case outOfRange:
            throw std::out_of_range(message);
        case logicError:
            throw std::logic_error(message);
        case rangeError:
            throw std::range_error(message);
        case overflowError:
            throw std::overflow_error(message);
        case underflowError:
            throw std::underflow_error(message);
        case badAlloc:
            throw SharedBadAlloc(message);
        default:
            throw std::runtime_error(message);
    }
}

void Collective::check(std::initializer_list<Argument> arguments) { checkAll(arguments, true); }

bool Collective::checkAll(std::initializer_list<Argument> arguments, bool here) {
    if (arguments.size() > static_cast<std::size_t>(maxArguments)) {
        throw std::logic_error(std::string(operation) + ": too many arguments to check.");
    }
    int size = 0;
    checkMpi(MPI_Comm_size(comm, &size), "MPI_Comm_size");
    long long values[checkedSlots] = {operationCode(operation), size};
    std::size_t slot = 2;
    for (const Argument& argument : arguments) {
        values[slot++] = argument.value;
    }

    // The minimum of each value and of its negation: all agree when the two meet. Then the
    // largest fault flag, and whether every process holds here.
    constexpr int count = 2 * checkedSlots + 2;
    long long local[count];
    long long reduced[count];
    for (int k = 0; k < checkedSlots; ++k) {
        local[k] = values[k];
        local[checkedSlots + k] = -values[k];
    }
    local[2 * checkedSlots] = failed() ? -1 : 0;
    local[2 * checkedSlots + 1] = here ? 1 : 0;
    checkMpi(MPI_Allreduce(local, reduced, count, MPI_LONG_LONG, MPI_MIN, comm), "MPI_Allreduce");
    bool agreed = reduced[2 * checkedSlots] == 0;
    for (int k = 0; k < checkedSlots; ++k) {
        agreed = agreed && reduced[k] == -reduced[checkedSlots + k];
    }
    if (agreed) {
        return reduced[2 * checkedSlots + 1] != 0;
    }

    // Rare: collect every process's values to find the first one that differs.
    constexpr int rowLength = checkedSlots + 1;
    long long mine[rowLength];
    std::copy(values, values + checkedSlots, mine);
    mine[checkedSlots] = kind;
    std::vector<long long> table(static_cast<std::size_t>(size) * rowLength);
    checkMpi(
        MPI_Allgather(mine, rowLength, MPI_LONG_LONG, table.data(), rowLength, MPI_LONG_LONG, comm),
        "MPI_Allgather");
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
    if (row[checkedSlots] != 0) {
        // The offender says what went wrong.
        int length = static_cast<int>(tail.size());
        checkMpi(MPI_Bcast(&length, 1, MPI_INT, offender, comm), "MPI_Bcast");
        std::string faultTail = tail;
        faultTail.resize(static_cast<std::size_t>(length));
        checkMpi(MPI_Bcast(&faultTail[0], length, MPI_CHAR, offender, comm), "MPI_Bcast");
        throwFault(offender, static_cast<int>(row[checkedSlots]), faultTail);
    }
    const std::string prefix = std::string(operation) + ": rank " + std::to_string(offender);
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

void Collective::settle() {
    int rank = 0;
    int size = 0;
    checkMpi(MPI_Comm_rank(comm, &rank), "MPI_Comm_rank");
    checkMpi(MPI_Comm_size(comm, &size), "MPI_Comm_size");
    // The lowest failing rank, or size when none failed.
    const int mine = failed() ? rank : size;
    int first = size;
    checkMpi(MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, comm), "MPI_Allreduce");
    if (first == size) {
        return;
    }
    int header[2] = {kind, static_cast<int>(tail.size())};
    checkMpi(MPI_Bcast(header, 2, MPI_INT, first, comm), "MPI_Bcast");
    std::string faultTail = tail;
    faultTail.resize(static_cast<std::size_t>(header[1]));
    checkMpi(MPI_Bcast(&faultTail[0], header[1], MPI_CHAR, first, comm), "MPI_Bcast");
    throwFault(first, header[0], faultTail);
}

void requireSameArguments(const char* operation, MPI_Comm comm,
                          std::initializer_list<Argument> arguments,
                          const std::string& localFault) {
    Collective collective(operation, comm);
    if (!localFault.empty()) {
        collective.refuseArguments(localFault);
    }
    collective.check(arguments);
}

}  // namespace agreement

}  // namespace distmatrix
