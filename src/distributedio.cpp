// The .npy files of the distributed matrix: collective MPI-IO, each process reading or writing
// only its own column block through a subarray view of the row-major file.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <mpi.h>

#include "agreement.h"
#include "communicatorcontext.h"
#include "distributedmatrix.h"
#include "matrixstorage.h"
#include "npyformat.h"

namespace distmatrix {

namespace {

const char* const loadName = "DistributedMatrix::loadNpy";
const char* const saveName = "DistributedMatrix::saveNpy";

// What collective buffering may hold per aggregating process (the hint cb_buffer_size, which
// Open MPI's and MPICH's MPI-IO both honour; their defaults are 32 and 16 MiB).
constexpr const char* collectiveBufferBytes = "4194304";
// Bytes of element data per process and round of collective I/O when the block moves straight
// between the file and its storage: one round for any block below 1 GiB, and every count handed
// to MPI stays inside int.
constexpr long long directRoundBytes = 1LL << 30;
// Bytes of element data that all processes together move in one round when the elements pass
// through a buffer of their own (a Fortran-order file): the buffer's bound.
constexpr long long stagedRoundBytes = 4LL << 20;

using agreement::commRank;
using agreement::commSize;
using agreement::mpiErrorText;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// ---- Agreement points ------------------------------------------------------------------------
// Each collective step below ends in one: what went wrong on any process becomes the same
// exception on every process, the first failing rank's, so that no process goes on to a
// collective call that another has left.

enum class FaultKind : int { none = 0, runtime = 1, invalidArgument = 2, length = 3, memory = 4 };

struct Fault {
    FaultKind kind = FaultKind::none;
    std::string message;
};

// Runs step and returns what it threw as a fault (none when it returned).
template <class Step>
Fault attempt(Step&& step) {
    try {
        step();
    } catch (const std::invalid_argument& e) {
        return {FaultKind::invalidArgument, e.what()};
    } catch (const std::length_error& e) {
        return {FaultKind::length, e.what()};
    } catch (const std::bad_alloc&) {
        return {FaultKind::memory, std::string()};
    } catch (const std::exception& e) {
        return {FaultKind::runtime, e.what()};
    }
    return {};
}

[[noreturn]] void raise(const Fault& fault) {
    switch (fault.kind) {
        case FaultKind::invalidArgument:
            throw std::invalid_argument(fault.message);
        case FaultKind::length:
            throw std::length_error(fault.message);
        case FaultKind::memory:
            throw std::bad_alloc();
        default:
            throw std::runtime_error(fault.message);
    }
}

// Sends root's fault (its kind and message) to every process of comm.
Fault broadcastFault(const Fault& mine, int root, MPI_Comm comm) {
    Fault fault = mine;
    long long header[2] = {static_cast<long long>(fault.kind),
                           static_cast<long long>(fault.message.size())};
    MPI_Bcast(header, 2, MPI_LONG_LONG, root, comm);
    fault.kind = static_cast<FaultKind>(header[0]);
    fault.message.resize(static_cast<std::size_t>(header[1]));
    if (header[1] > 0) {
        MPI_Bcast(&fault.message[0], static_cast<int>(header[1]), MPI_CHAR, root, comm);
    }
    return fault;
}

// The agreement: one MPI_Allreduce of one int when no process failed; otherwise every process
// throws the fault of the lowest failing rank, after one broadcast of it.
void agreeOnFaults(const Fault& mine, MPI_Comm comm) {
    const int size = commSize(comm);
    const int candidate = mine.kind == FaultKind::none ? size : commRank(comm);
    int first = size;
    MPI_Allreduce(&candidate, &first, 1, MPI_INT, MPI_MIN, comm);
    if (first == size) {
        return;
    }
    raise(broadcastFault(mine, first, comm));
}

// Sends root's string to every process of comm.
std::string broadcastString(const std::string& mine, int root, MPI_Comm comm) {
    std::string text = mine;
    long long length = static_cast<long long>(text.size());
    MPI_Bcast(&length, 1, MPI_LONG_LONG, root, comm);
    text.resize(static_cast<std::size_t>(length));
    if (length > 0) {
        MPI_Bcast(&text[0], static_cast<int>(length), MPI_CHAR, root, comm);
    }
    return text;
}

// What is wrong with this process's path for the argument check: a file must be named alike on
// every process.
std::string pathFault(const std::string& mine, const std::string& rootPath) {
    if (mine == rootPath) {
        return std::string();
    }
    return "passed the path " + quoted(mine) + ", where rank 0 passed " + quoted(rootPath);
}

// ---- The file and its view -------------------------------------------------------------------

// An MPI file handle, closed (collectively) when the scope is left; every process leaves at the
// same point, since each failure is agreed on before the next collective call.
struct MpiFile {
    MPI_File handle = MPI_FILE_NULL;
    MpiFile() = default;
    MpiFile(const MpiFile&) = delete;
    MpiFile& operator=(const MpiFile&) = delete;
    ~MpiFile() {
        if (handle != MPI_FILE_NULL) {
            MPI_File_close(&handle);
        }
    }
    // Closes the file and returns MPI's code.
    int close() {
        const int code = MPI_File_close(&handle);
        handle = MPI_FILE_NULL;
        return code;
    }
};

// A committed MPI datatype, freed when the scope is left.
struct MpiType {
    MPI_Datatype type = MPI_DATATYPE_NULL;
    MpiType() = default;
    MpiType(const MpiType&) = delete;
    MpiType& operator=(const MpiType&) = delete;
    ~MpiType() {
        if (type != MPI_DATATYPE_NULL) {
            MPI_Type_free(&type);
        }
    }
};

// Where this process's block lies in the file: the elements of the block in the order of the
// file, which the view presents as one contiguous sequence of bytes.
struct BlockView {
    long long rows;
    long long cols;       // columns of the whole matrix
    long long blockCols;  // columns of this process's block
    long long colOffset;  // first global column of the block
    int itemSize;
    bool fortranOrder;

    long long elements() const { return rows * blockCols; }
};

// Sets the view of file to this process's block after the header of dataOffset bytes: in C order
// the subarray rows x blockCols at (0, colOffset) of the rows x cols array, in Fortran order the
// subarray blockCols x rows at (colOffset, 0) of the cols x rows array. A process without
// elements sees plain bytes, of which it reads none. Returns MPI's code.
int setBlockView(MPI_File file, const BlockView& view, long long dataOffset, MPI_Info hints,
                 MpiType& filetype) {
    MPI_Datatype element = MPI_DATATYPE_NULL;
    MPI_Type_contiguous(view.itemSize, MPI_BYTE, &element);
    if (view.elements() > 0) {
        const int rows = static_cast<int>(view.rows);
        const int cols = static_cast<int>(view.cols);
        const int blockCols = static_cast<int>(view.blockCols);
        const int colOffset = static_cast<int>(view.colOffset);
        int sizes[2] = {rows, cols};
        int subsizes[2] = {rows, blockCols};
        int starts[2] = {0, colOffset};
        if (view.fortranOrder) {
            sizes[0] = cols;
            sizes[1] = rows;
            subsizes[0] = blockCols;
            subsizes[1] = rows;
            starts[0] = colOffset;
            starts[1] = 0;
        }
        MPI_Type_create_subarray(2, sizes, subsizes, starts, MPI_ORDER_C, element, &filetype.type);
    } else {
        MPI_Type_contiguous(1, MPI_BYTE, &filetype.type);
    }
    MPI_Type_free(&element);
    MPI_Type_commit(&filetype.type);
    char representation[] = "native";
    return MPI_File_set_view(file, static_cast<MPI_Offset>(dataOffset), MPI_BYTE, filetype.type,
                             representation, hints);
}

// Elements of a block per process and round, and the number of rounds, the same on every
// process: rank 0's block is the largest.
struct Rounds {
    long long perProcess;
    long long count;
};

Rounds roundsFor(long long rows, long long cols, int numProcs, int itemSize, bool staged) {
    const long long largestBlock = rows * ((cols + numProcs - 1) / numProcs);
    const long long perProcess = std::max(
        1LL, staged ? stagedRoundBytes / itemSize / numProcs : directRoundBytes / itemSize);
    return {perProcess, (largestBlock + perProcess - 1) / perProcess};
}

// The hints of every file opened here, for MPI_File_open and MPI_File_set_view; freed with the
// scope.
struct IoHints {
    MPI_Info info = MPI_INFO_NULL;
    IoHints() {
        MPI_Info_create(&info);
        char key[] = "cb_buffer_size";
        char value[16];
        std::strcpy(value, collectiveBufferBytes);
        MPI_Info_set(info, key, value);
    }
    IoHints(const IoHints&) = delete;
    IoHints& operator=(const IoHints&) = delete;
    ~IoHints() { MPI_Info_free(&info); }
};

// The message of a failed MPI-IO call on this process.
Fault ioFault(const char* operation, const std::string& path, int rank, const std::string& doing,
              int code) {
    return {FaultKind::runtime, std::string(operation) + ": " + quoted(path) + ": rank " +
                                    std::to_string(rank) + " " + doing + ": " + mpiErrorText(code)};
}

// The header as rank 0 shares it: its fields as integers.
constexpr int headerFields = 7;

void packHeader(const NpyHeader& header, long long* fields) {
    fields[0] = static_cast<unsigned char>(header.kind);
    fields[1] = header.itemSize;
    fields[2] = header.bigEndian ? 1 : 0;
    fields[3] = header.fortranOrder ? 1 : 0;
    fields[4] = header.rows;
    fields[5] = header.cols;
    fields[6] = header.dataOffset;
}

NpyHeader unpackHeader(const long long* fields) {
    NpyHeader header;
    header.kind = static_cast<char>(fields[0]);
    header.itemSize = static_cast<int>(fields[1]);
    header.bigEndian = fields[2] != 0;
    header.fortranOrder = fields[3] != 0;
    header.rows = fields[4];
    header.cols = fields[5];
    header.dataOffset = fields[6];
    return header;
}

// Reads and checks the header on this process (rank 0).
NpyHeader readHeaderOf(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error(std::string(loadName) + ": " + quoted(path) +
                                 ": cannot open it: " + std::strerror(errno));
    }
    const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });
    return readNpyHeader(fd, path, loadName);
}

}  // namespace

DistributedMatrix DistributedMatrix::loadNpy(const std::string& path, MPI_Comm comm) {
    if (comm == MPI_COMM_NULL) {
        throw std::invalid_argument(std::string(loadName) + ": the communicator is MPI_COMM_NULL.");
    }
    int inter = 0;
    agreement::checkMpi(MPI_Comm_test_inter(comm, &inter), "MPI_Comm_test_inter");
    if (inter != 0) {
        throw std::invalid_argument(std::string(loadName) +
                                    ": the communicator is an intercommunicator; the matrices "
                                    "live on intracommunicators only.");
    }
    const int size = commSize(comm);
    const int rank = commRank(comm);
    // Every collective on the library's private duplicate of comm.
    const MPI_Comm privateComm = communicatorcontext::of(comm, loadName).privateComm;

    // Agreement: the same path everywhere.
    const std::string rootPath = broadcastString(path, 0, privateComm);
    agreement::requireSameArguments(loadName, privateComm, {}, pathFault(path, rootPath));

    // Rank 0 reads and checks the header, and shares it and its fault.
    NpyHeader header;
    Fault fault;
    if (rank == 0) {
        fault = attempt([&] { header = readHeaderOf(path); });
    }
    long long fields[headerFields] = {};
    packHeader(header, fields);
    MPI_Bcast(fields, headerFields, MPI_LONG_LONG, 0, privateComm);
    header = unpackHeader(fields);
    fault = broadcastFault(fault, 0, privateComm);
    if (fault.kind != FaultKind::none) {
        raise(fault);
    }
    // The same decision on every process, from the shared header.
    if (header.rows > INT_MAX || header.cols > INT_MAX || header.rows * header.cols > INT_MAX) {
        throw std::length_error(std::string(loadName) + ": " + quoted(path) + ": a " +
                                std::to_string(header.rows) + " x " + std::to_string(header.cols) +
                                " array has more elements than an int counts");
    }

    // Agreement: every process allocated its block and opened the file. The partition comes
    // first, without elements, so that a block that cannot be allocated is a fault like any
    // other; every process takes part in the open either way.
    DistributedMatrix result(0, static_cast<int>(header.cols), size, rank, comm);
    fault = attempt([&] {
        result.localData = Matrix(static_cast<int>(header.rows), result.localCols);
        result.globalRows = static_cast<int>(header.rows);
    });
    const IoHints hints;
    MpiFile file;
    char* name = const_cast<char*>(path.c_str());
    int code = MPI_File_open(privateComm, name, MPI_MODE_RDONLY, hints.info, &file.handle);
    if (code != MPI_SUCCESS) {
        file.handle = MPI_FILE_NULL;
        if (fault.kind == FaultKind::none) {
            fault = ioFault(loadName, path, rank, "cannot open it", code);
        }
    } else {
        MPI_File_set_errhandler(file.handle, MPI_ERRORS_RETURN);
    }
    agreeOnFaults(fault, privateComm);

    // Each process reads its block in rounds; a process that failed keeps taking part with
    // nothing to read, so that every process makes the same calls.
    const BlockView view{header.rows,      header.cols,     result.localCols,
                         result.colOffset, header.itemSize, header.fortranOrder};
    MpiType filetype;
    code = setBlockView(file.handle, view, header.dataOffset, hints.info, filetype);
    if (code != MPI_SUCCESS) {
        fault = ioFault(loadName, path, rank, "cannot set its view of the file", code);
    }
    double* block = detail::MatrixStorage::elements(result.localData).data();
    const long long elements = view.elements();
    const bool native =
        header.kind == 'f' && header.itemSize == 8 && header.bigEndian != hostIsLittleEndian();
    // A Fortran-order file goes through the buffer on every process, also where a block of one
    // column lies in the file in its own order: the rounds, and so the collective calls, must be
    // the same on every process, and only the shared header decides them.
    const bool transposed = header.fortranOrder && header.rows > 1 && header.cols > 1;
    const Rounds rounds = roundsFor(header.rows, header.cols, size, header.itemSize, transposed);
    std::vector<double> staging(
        transposed ? static_cast<std::size_t>(std::min(rounds.perProcess, elements)) : 0);
    for (long long round = 0; round < rounds.count; ++round) {
        const long long first = round * rounds.perProcess;
        long long n = std::max(0LL, std::min(rounds.perProcess, elements - first));
        if (fault.kind != FaultKind::none) {
            n = 0;
        }
        double* target = transposed ? staging.data() : block + first;
        MPI_Status status;
        code = MPI_File_read_at_all(file.handle, static_cast<MPI_Offset>(first * view.itemSize),
                                    n > 0 ? static_cast<void*>(target) : nullptr,
                                    static_cast<int>(n * view.itemSize), MPI_BYTE, &status);
        if (fault.kind != FaultKind::none) {
            continue;
        }
        int got = 0;
        if (code == MPI_SUCCESS) {
            MPI_Get_count(&status, MPI_BYTE, &got);
        }
        if (code != MPI_SUCCESS) {
            fault = ioFault(loadName, path, rank, "cannot read its block", code);
        } else if (got != n * view.itemSize) {
            fault = {FaultKind::runtime,
                     std::string(loadName) + ": " + quoted(path) + ": truncated: rank " +
                         std::to_string(rank) + " read " + std::to_string(got) + " of " +
                         std::to_string(n * view.itemSize) + " bytes of its block"};
        } else if (n > 0) {
            std::size_t decoded = static_cast<std::size_t>(n);
            if (!native) {
                decoded = decodeNpyElements(header, target, static_cast<std::size_t>(n), target);
            }
            if (decoded != static_cast<std::size_t>(n)) {
                const long long index = first + static_cast<long long>(decoded);
                const long long row =
                    header.fortranOrder ? index % view.rows : index / view.blockCols;
                const long long col =
                    view.colOffset +
                    (header.fortranOrder ? index / view.rows : index % view.blockCols);
                fault = {FaultKind::runtime,
                         std::string(loadName) + ": " + quoted(path) + ": element (" +
                             std::to_string(row) + ", " + std::to_string(col) + ") holds " +
                             std::to_string(npyIntegerAt(header, target, decoded)) +
                             ", beyond 2^53, which a double may not hold exactly"};
            } else if (transposed) {
                placeColumnMajor(staging.data(), first, static_cast<std::size_t>(n), view.rows,
                                 view.blockCols, block);
            }
        }
    }
    code = file.close();
    if (code != MPI_SUCCESS && fault.kind == FaultKind::none) {
        fault = ioFault(loadName, path, rank, "cannot close the file", code);
    }
    // Agreement: every process read its block.
    agreeOnFaults(fault, privateComm);
    return result;
}

void DistributedMatrix::saveNpy(const std::string& path) const {
    const int size = commSize(comm);
    // Every collective on the library's private duplicate of comm.
    const MPI_Comm privateComm = communicatorcontext::of(comm, saveName).privateComm;
    if (numProcs != size) {
        throw std::invalid_argument(
            std::string(saveName) + ": the matrix is split over " + std::to_string(numProcs) +
            " processes, but its communicator has " + std::to_string(size) + ".");
    }

    // Agreement: the same path and shape everywhere.
    const std::string rootPath = broadcastString(path, 0, privateComm);
    agreement::requireSameArguments(saveName, privateComm,
                                    {{"globalRows", globalRows}, {"globalCols", globalCols}},
                                    pathFault(path, rootPath));

    // Rank 0 creates the temporary file, reserves its whole size and writes the header; it shares
    // the file's name and its fault. A full disk shows in the reservation: MPI-IO libraries do
    // not all report the failed writes of a collective call.
    const std::string header = npyHeaderFor(globalRows, globalCols);
    const auto dataOffset = static_cast<long long>(header.size());
    const long long fileSize =
        dataOffset + static_cast<long long>(globalRows) * globalCols * sizeof(double);
    std::unique_ptr<ReplacementFile> temporary;
    Fault fault;
    if (rank == 0) {
        fault = attempt([&] {
            temporary.reset(new ReplacementFile(path, saveName));
            temporary->reserve(fileSize);
            temporary->writeAt(header.data(), header.size(), 0);
        });
    }
    const std::string tempName =
        broadcastString(temporary ? temporary->name() : "", 0, privateComm);
    fault = broadcastFault(fault, 0, privateComm);
    if (fault.kind != FaultKind::none) {
        raise(fault);
    }

    // Agreement: every process opened the temporary file.
    const IoHints hints;
    MpiFile file;
    char* name = const_cast<char*>(tempName.c_str());
    int code = MPI_File_open(privateComm, name, MPI_MODE_WRONLY, hints.info, &file.handle);
    if (code != MPI_SUCCESS) {
        file.handle = MPI_FILE_NULL;
        fault = ioFault(saveName, path, rank, "cannot open the temporary file " + quoted(tempName),
                        code);
    } else {
        MPI_File_set_errhandler(file.handle, MPI_ERRORS_RETURN);
    }
    agreeOnFaults(fault, privateComm);

    // Each process writes its block in rounds, then the file is flushed to storage.
    const BlockView view{globalRows, globalCols, localCols, colOffset, 8, false};
    MpiType filetype;
    code = setBlockView(file.handle, view, dataOffset, hints.info, filetype);
    if (code != MPI_SUCCESS) {
        fault = ioFault(saveName, path, rank, "cannot set its view of the file", code);
    }
    const double* block = localData.getData().data();
    const long long elements = view.elements();
    const bool native = hostIsLittleEndian();
    const Rounds rounds = roundsFor(globalRows, globalCols, size, 8, !native);
    std::vector<double> staging(
        native ? 0 : static_cast<std::size_t>(std::min(rounds.perProcess, elements)));
    for (long long round = 0; round < rounds.count; ++round) {
        const long long first = round * rounds.perProcess;
        long long n = std::max(0LL, std::min(rounds.perProcess, elements - first));
        if (fault.kind != FaultKind::none) {
            n = 0;
        }
        const double* source = block + first;
        if (!native && n > 0) {
            encodeLittleEndianDoubles(source, static_cast<std::size_t>(n), staging.data());
            source = staging.data();
        }
        MPI_Status status;
        code = MPI_File_write_at_all(file.handle, static_cast<MPI_Offset>(first * 8),
                                     n > 0 ? source : nullptr, static_cast<int>(n * 8), MPI_BYTE,
                                     &status);
        if (fault.kind != FaultKind::none) {
            continue;
        }
        int put = 0;
        if (code == MPI_SUCCESS) {
            MPI_Get_count(&status, MPI_BYTE, &put);
        }
        if (code != MPI_SUCCESS) {
            fault = ioFault(saveName, path, rank, "cannot write its block", code);
        } else if (put != n * 8) {
            fault = {FaultKind::runtime, std::string(saveName) + ": " + quoted(path) + ": rank " +
                                             std::to_string(rank) + " wrote " +
                                             std::to_string(put) + " of " + std::to_string(n * 8) +
                                             " bytes of its block"};
        }
    }
    code = file.close();
    if (code != MPI_SUCCESS && fault.kind == FaultKind::none) {
        fault = ioFault(saveName, path, rank, "cannot close the file", code);
    }
    // Agreement: every process wrote its block and closed the file. Then rank 0 flushes the whole
    // file to storage through its own descriptor (MPI_File_sync is collective, and a process that
    // failed in it could leave the others waiting), checks its size and renames it into place.
    agreeOnFaults(fault, privateComm);
    if (rank == 0) {
        fault = attempt([&] {
            temporary->finish(fileSize);
            temporary->commit();
        });
    }
    agreeOnFaults(fault, privateComm);
}

}  // namespace distmatrix
