// The .npy files of the distributed matrix. A load: every process opens the file itself, reads
// the header through its own descriptor, the processes agree that they hold the same file, and
// each reads its own column block through that same descriptor. A save: collective MPI-IO, each
// process writing only its own block through a view of its rows of a temporary file that every
// process has been seen to open.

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
#include <sys/stat.h>
#include <unistd.h>

#include <mpi.h>

#include "agreement.h"
#include "communicatorcontext.h"
#include "distributedmatrix.h"
#include "matrixstorage.h"
#include "npyformat.h"
#include "partition.h"

namespace distmatrix {

namespace {

const char* const loadName = "DistributedMatrix::loadNpy";
const char* const saveName = "DistributedMatrix::saveNpy";

// What collective buffering may hold per aggregating process (the hint cb_buffer_size, which
// Open MPI's and MPICH's MPI-IO both honour; their defaults are 32 and 16 MiB).
constexpr const char* collectiveBufferBytes = "4194304";
// Bytes of element data per process and round of collective writing: one round for any block
// below 1 GiB, and every count handed to MPI stays inside int.
constexpr long long directRoundBytes = 1LL << 30;
// Bytes of element data that all processes together write in one round when the elements pass
// through a buffer of their own (a big-endian host): the buffer's bound.
constexpr long long stagedRoundBytes = 4LL << 20;
// A load's buffer: the bytes of one read that spans several rows of the file, or of one piece of
// a Fortran-order block.
constexpr std::size_t readBufferBytes = std::size_t{4} << 20;
// A row of a block at least this long is read on its own, straight into the block; shorter rows
// are read together with the other processes' columns between them, through the buffer, which
// makes fewer and larger reads.
constexpr long long directRowBytes = 64 << 10;
// The longest name that a process shares with the others: a path longer than PATH_MAX opens
// nowhere, and a temporary file's name adds ".tmp." and six characters.
constexpr std::size_t sharedNameBytes = PATH_MAX + 16;

using agreement::checkMpi;
using agreement::Collective;
using agreement::commRank;
using agreement::commSize;
using agreement::mpiErrorText;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// FNV-1a over bytes, continuing from hash.
unsigned long long digest(const void* bytes, std::size_t size,
                          unsigned long long hash = 1469598103934665603ULL) {
    const auto* c = static_cast<const unsigned char*>(bytes);
    for (std::size_t k = 0; k < size; ++k) {
        hash = (hash ^ c[k]) * 1099511628211ULL;
    }
    return hash;
}

// This host's name as a number: the device numbers of two processes are compared only on one
// host, since one network filesystem may have different device numbers on different hosts.
long long hostKey() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return static_cast<long long>(digest(name, std::strlen(name)) >> 2);
}

// ---- Agreement on a step over the file ------------------------------------------------------
// Every step of a load or a save settles on agreement::Collective. A std::runtime_error that
// every process that took the step threw alike (a missing file, a damaged header, a full disk
// that rank 0 met in its own step) is the file's fault, not a process's: every process throws it
// as it is, without a rank. So is a FileFault, a fault in the contents that only the process
// reading them sees. Anything else (a fault of some processes, or of another type) settles
// through the Collective, naming the first failing rank.

// A fault in what the file holds, found by the process that reads that part of it.
class FileFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What this process's step threw, when it threw a std::runtime_error.
struct StepFault {
    std::string message;
    bool ofTheFile = false;
};

// Runs step as collective.run does, keeping the message of a std::runtime_error it throws.
template <class Step>
void runStep(Collective& collective, StepFault& fault, Step&& step) {
    collective.run([&] {
        try {
            step();
        } catch (const FileFault& e) {
            fault.message = e.what();
            fault.ofTheFile = true;
            throw;
        } catch (const std::runtime_error& e) {
            fault.message = e.what();
            throw;
        }
    });
}

// Values that the processes compare in a step, at most this many.
constexpr int maxStepValues = 8;

// The outcome of a step, the same on every process.
struct StepOutcome {
    int firstFailed;        // the lowest failing rank, or size when none failed
    int firstFileFault;     // the lowest rank with a FileFault, or size
    int firstFailedRunner;  // the lowest failing rank among those that took the step, or size
    int firstSucceeded;     // the lowest rank without a fault, or size
    bool alike;             // every process that took the step threw the same runtime_error
    bool valuesAgree;       // the processes without a fault passed the same values
};

// One MPI_Allreduce: the faults of a step that the processes with ran set took, and the count
// values of each process without a fault.
StepOutcome reduceStep(const Collective& collective, const StepFault& fault, bool ran,
                       const long long* values, int count, MPI_Comm comm) {
    const int size = commSize(comm);
    const int rank = commRank(comm);
    const bool failed = collective.failed();
    long long key = 0;
    if (failed) {
        key =
            fault.message.empty()
                ? 1
                : static_cast<long long>(digest(fault.message.data(), fault.message.size()) >> 2) +
                      2;
    }
    // The minimum of each slot; a slot's negation gives its maximum.
    constexpr int fixedSlots = 6;
    long long local[fixedSlots + 2 * maxStepValues];
    long long reduced[fixedSlots + 2 * maxStepValues];
    local[0] = failed ? rank : size;
    local[1] = failed && fault.ofTheFile ? rank : size;
    local[2] = failed && ran ? rank : size;
    local[3] = failed ? size : rank;
    local[4] = ran ? key : LLONG_MAX;
    local[5] = ran ? -key : LLONG_MAX;
    for (int k = 0; k < count; ++k) {
        local[fixedSlots + k] = failed ? LLONG_MAX : values[k];
        local[fixedSlots + count + k] = failed ? LLONG_MAX : -values[k];
    }
    checkMpi(MPI_Allreduce(local, reduced, fixedSlots + 2 * count, MPI_LONG_LONG, MPI_MIN, comm),
             "MPI_Allreduce");
    StepOutcome outcome{};
    outcome.firstFailed = static_cast<int>(reduced[0]);
    outcome.firstFileFault = static_cast<int>(reduced[1]);
    outcome.firstFailedRunner = static_cast<int>(reduced[2]);
    outcome.firstSucceeded = static_cast<int>(reduced[3]);
    outcome.alike = reduced[4] == -reduced[5] && reduced[4] > 1;
    // With no process left to compare, nothing differs.
    outcome.valuesAgree = true;
    for (int k = 0; k < count && outcome.firstSucceeded < size; ++k) {
        outcome.valuesAgree =
            outcome.valuesAgree && reduced[fixedSlots + k] == -reduced[fixedSlots + count + k];
    }
    return outcome;
}

// Throws on every process when any process failed in the step: the file's fault as it is, any
// other through collective.settle().
void settleStep(Collective& collective, const StepFault& fault, const StepOutcome& outcome,
                MPI_Comm comm) {
    const int size = commSize(comm);
    if (outcome.firstFailed == size) {
        return;
    }
    int root = size;
    if (outcome.firstFileFault == outcome.firstFailed) {
        root = outcome.firstFileFault;
    } else if (outcome.alike) {
        root = outcome.firstFailedRunner;
    }
    if (root == size) {
        collective.settle();
        throw std::logic_error(std::string("a step of ") + loadName + " or " + saveName +
                               " failed, but its settling did not throw");
    }
    // The fault's text from the process that holds it.
    long long length = static_cast<long long>(fault.message.size());
    checkMpi(MPI_Bcast(&length, 1, MPI_LONG_LONG, root, comm), "MPI_Bcast");
    std::string message = fault.message;
    message.resize(static_cast<std::size_t>(length));
    checkMpi(MPI_Bcast(&message[0], static_cast<int>(length), MPI_CHAR, root, comm), "MPI_Bcast");
    throw std::runtime_error(message);
}

// Both in one, for a step that compares no values.
void settleStep(Collective& collective, const StepFault& fault, bool ran, MPI_Comm comm) {
    settleStep(collective, fault, reduceStep(collective, fault, ran, nullptr, 0, comm), comm);
}

// A name that one process shares with the others in one broadcast of a fixed size.
struct SharedName {
    long long length = 0;
    char text[sharedNameBytes] = {};

    void set(const std::string& name) {
        length = static_cast<long long>(name.size());
        std::memcpy(text, name.data(), std::min(name.size(), sizeof text));
    }
    bool equals(const std::string& name) const {
        return length == static_cast<long long>(name.size()) &&
               std::memcmp(text, name.data(), std::min(name.size(), sizeof text)) == 0;
    }
    std::string str() const {
        return std::string(text, std::min(static_cast<std::size_t>(length), sizeof text));
    }
};

// The argument check: rank 0's path reaches every process in one broadcast, a process that passed
// another refuses its arguments, and the Collective's check compares the arguments.
void checkArguments(Collective& collective, const std::string& path,
                    std::initializer_list<agreement::Argument> arguments, MPI_Comm comm) {
    SharedName rootPath;
    if (commRank(comm) == 0) {
        rootPath.set(path);
    }
    collective.call(MPI_Bcast(&rootPath, sizeof rootPath, MPI_BYTE, 0, comm), "MPI_Bcast");
    collective.run([&] {
        if (!rootPath.equals(path)) {
            collective.refuseArguments("passed the path " + quoted(path) +
                                       ", where rank 0 passed " + quoted(rootPath.str()));
        }
    });
    collective.check(arguments);
}

// Where the values of a step differ between the processes: the lowest rank that holds other
// values than the reference (the lowest rank without a fault), device numbers compared only
// between processes on one host; a process with a fault compares nothing. values[0] is the device
// and values[1] the host; size when none differs. One broadcast and one MPI_Allreduce; sets
// replaced when on any process the path no longer names the file open on fd (fd < 0 checks
// nothing).
int firstDiffering(const Collective& collective, const StepOutcome& outcome,
                   const long long* values, int count, const std::string& path, int fd,
                   bool& replaced, MPI_Comm comm) {
    const int size = commSize(comm);
    const int rank = commRank(comm);
    long long reference[maxStepValues] = {};
    std::copy(values, values + count, reference);
    checkMpi(MPI_Bcast(reference, count, MPI_LONG_LONG, outcome.firstSucceeded, comm), "MPI_Bcast");
    const bool differs =
        !collective.failed() && (!std::equal(values + 2, values + count, reference + 2) ||
                                 (values[1] == reference[1] && values[0] != reference[0]));
    bool moved = false;
    if (fd >= 0 && !collective.failed()) {
        struct stat named {};
        struct stat held {};
        moved = stat(path.c_str(), &named) != 0 || fstat(fd, &held) != 0 ||
                named.st_dev != held.st_dev || named.st_ino != held.st_ino;
    }
    const int local[2] = {differs ? rank : size, moved ? 0 : 1};
    int reduced[2] = {size, 1};
    checkMpi(MPI_Allreduce(local, reduced, 2, MPI_INT, MPI_MIN, comm), "MPI_Allreduce");
    replaced = reduced[1] == 0;
    return reduced[0];
}

// ---- Reading a block ------------------------------------------------------------------------

// The element (row, col) of the file whose integer a double cannot hold exactly.
[[noreturn]] void inexactInteger(const std::string& path, long long row, long long col,
                                 const std::string& value) {
    throw FileFault(std::string(loadName) + ": " + quoted(path) + ": element (" +
                    std::to_string(row) + ", " + std::to_string(col) + ") holds " + value +
                    ", beyond 2^53, which a double may not hold exactly");
}

// Reads this process's block (header.rows x blockCols at column colOffset) of the file open on
// fd into block, decoding the elements, at the offsets npyBlockRuns gives: a C-order block row
// by row (one read when its rows touch), its short rows in reads that span several rows; a
// Fortran-order block, whose columns lie one after the other in the file, in pieces through the
// buffer, transposed into the block.
void readBlock(int fd, const NpyHeader& header, long long blockCols, long long colOffset,
               double* block, const std::string& path) {
    const long long rows = header.rows;
    const long long elements = rows * blockCols;
    if (elements == 0) {
        return;
    }
    const long long item = header.itemSize;
    const bool native =
        header.kind == 'f' && header.itemSize == 8 && header.bigEndian != hostIsLittleEndian();
    const NpyBlockRuns runs = npyBlockRuns(rows, header.cols, blockCols, colOffset, item,
                                           header.dataOffset, header.fortranOrder);
    if (header.fortranOrder && rows > 1 && blockCols > 1) {
        std::vector<double> piece(
            std::min(static_cast<std::size_t>(elements), readBufferBytes / sizeof(double)));
        for (long long first = 0; first < elements; first += static_cast<long long>(piece.size())) {
            const auto n =
                static_cast<std::size_t>(std::min<long long>(piece.size(), elements - first));
            readExactly(fd, piece.data(), n * item, runs.first + first * item, path, loadName);
            const std::size_t decoded = decodeNpyElements(header, piece.data(), n, piece.data());
            if (decoded != n) {
                const long long index = first + static_cast<long long>(decoded);
                inexactInteger(path, index % rows, colOffset + index / rows,
                               npyIntegerAt(header, piece.data(), decoded));
            }
            placeColumnMajor(piece.data(), first, n, rows, blockCols, block);
        }
        return;
    }
    // The runs' bytes land one after the other at the block's start, and widen in place: the
    // block's rows, or its one column of a Fortran-order file.
    auto* bytes = reinterpret_cast<unsigned char*>(block);
    const long long runBytes = runs.length * item;
    const long long runsPerRead = static_cast<long long>(readBufferBytes) / runs.stride;
    if (runs.count == 1) {
        readExactly(fd, bytes, static_cast<std::size_t>(runBytes), runs.first, path, loadName);
    } else if (runBytes >= directRowBytes || runsPerRead < 2) {
        for (long long k = 0; k < runs.count; ++k) {
            readExactly(fd, bytes + k * runBytes, static_cast<std::size_t>(runBytes),
                        runs.offsetOf(k), path, loadName);
        }
    } else {
        std::vector<unsigned char> span(
            static_cast<std::size_t>(std::min(runsPerRead, runs.count) * runs.stride));
        for (long long firstRun = 0; firstRun < runs.count; firstRun += runsPerRead) {
            const long long n = std::min(runsPerRead, runs.count - firstRun);
            readExactly(fd, span.data(), static_cast<std::size_t>((n - 1) * runs.stride + runBytes),
                        runs.offsetOf(firstRun), path, loadName);
            for (long long k = 0; k < n; ++k) {
                std::memcpy(bytes + (firstRun + k) * runBytes, span.data() + k * runs.stride,
                            static_cast<std::size_t>(runBytes));
            }
        }
    }
    if (!native) {
        const auto count = static_cast<std::size_t>(elements);
        const std::size_t decoded = decodeNpyElements(header, block, count, block);
        if (decoded != count) {
            const auto index = static_cast<long long>(decoded);
            inexactInteger(path, index / blockCols, colOffset + index % blockCols,
                           npyIntegerAt(header, block, decoded));
        }
    }
}

// The digest of the header's bytes, the first dataOffset bytes of the file open on fd.
long long headerDigest(int fd, long long dataOffset, const std::string& path) {
    unsigned long long hash = 1469598103934665603ULL;
    unsigned char piece[4096];
    for (long long first = 0; first < dataOffset; first += static_cast<long long>(sizeof piece)) {
        const auto n =
            static_cast<std::size_t>(std::min<long long>(sizeof piece, dataOffset - first));
        readExactly(fd, piece, n, first, path, loadName);
        hash = digest(piece, n, hash);
    }
    return static_cast<long long>(hash >> 2);
}

// ---- The file and its view, for a save -------------------------------------------------------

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

// The hints of the file, for MPI_File_open and MPI_File_set_view; freed with the scope.
struct IoHints {
    MPI_Info info = MPI_INFO_NULL;
    explicit IoHints(Collective& collective) {
        collective.call(MPI_Info_create(&info), "MPI_Info_create");
        char key[] = "cb_buffer_size";
        char value[16];
        std::strcpy(value, collectiveBufferBytes);
        if (info != MPI_INFO_NULL) {
            collective.call(MPI_Info_set(info, key, value), "MPI_Info_set");
        }
    }
    IoHints(const IoHints&) = delete;
    IoHints& operator=(const IoHints&) = delete;
    ~IoHints() {
        if (info != MPI_INFO_NULL) {
            MPI_Info_free(&info);
        }
    }
};

// Records a failed MPI-IO call as this process's fault, naming the path and what it was doing.
void ioCall(Collective& collective, int code, const std::string& path, const char* doing) {
    if (code == MPI_SUCCESS) {
        return;
    }
    collective.run([&] {
        throw std::runtime_error(std::string(saveName) + ": " + quoted(path) + ": " + doing + ": " +
                                 mpiErrorText(code));
    });
}

// Sets the view of file to this process's block of the rows x cols C-order array of doubles
// after the header of dataOffset bytes, at the runs npyBlockRuns gives: the view starts at run 0
// and its type is an MPI_Type_create_hvector of the runs, whose stride in bytes is an MPI_Aint and
// whose counts are the block's rows and run length, each within an int since the block's
// elements are. A process without elements sees plain bytes, of which it writes none. Every
// call's code is recorded.
void setBlockView(Collective& collective, MPI_File file, long long rows, long long cols,
                  long long blockCols, long long colOffset, long long dataOffset, MPI_Info hints,
                  MpiType& filetype, const std::string& path) {
    NpyBlockRuns runs;
    collective.run([&] {
        runs = npyBlockRuns(rows, cols, blockCols, colOffset, 8, dataOffset, false);
        if (runs.count > INT_MAX || runs.length > INT_MAX) {
            throw std::length_error(std::string(saveName) + ": " + quoted(path) + ": the " +
                                    std::to_string(runs.count) + " runs of " +
                                    std::to_string(runs.length) +
                                    " elements of the block exceed the int range");
        }
    });
    MPI_Datatype element = MPI_DATATYPE_NULL;
    collective.call(MPI_Type_contiguous(8, MPI_BYTE, &element), "MPI_Type_contiguous");
    if (runs.count > 0 && !collective.failed()) {
        collective.call(
            MPI_Type_create_hvector(static_cast<int>(runs.count), static_cast<int>(runs.length),
                                    static_cast<MPI_Aint>(runs.stride), element, &filetype.type),
            "MPI_Type_create_hvector");
    } else {
        collective.call(MPI_Type_contiguous(1, MPI_BYTE, &filetype.type), "MPI_Type_contiguous");
    }
    if (element != MPI_DATATYPE_NULL) {
        collective.call(MPI_Type_free(&element), "MPI_Type_free");
    }
    if (filetype.type != MPI_DATATYPE_NULL) {
        collective.call(MPI_Type_commit(&filetype.type), "MPI_Type_commit");
    }
    // Collective: every process sets a view, a process whose type failed one of plain bytes.
    char representation[] = "native";
    ioCall(
        collective,
        MPI_File_set_view(file, static_cast<MPI_Offset>(runs.count > 0 ? runs.first : dataOffset),
                          MPI_BYTE, filetype.type != MPI_DATATYPE_NULL ? filetype.type : MPI_BYTE,
                          representation, hints),
        path, "cannot set its view of the file");
}

}  // namespace

DistributedMatrix DistributedMatrix::loadNpy(const std::string& path, MPI_Comm comm) {
    if (comm == MPI_COMM_NULL) {
        throw std::invalid_argument(std::string(loadName) + ": the communicator is MPI_COMM_NULL.");
    }
    int inter = 0;
    checkMpi(MPI_Comm_test_inter(comm, &inter), "MPI_Comm_test_inter");
    if (inter != 0) {
        throw std::invalid_argument(std::string(loadName) +
                                    ": the communicator is an intercommunicator; the matrices "
                                    "live on intracommunicators only.");
    }
    const int size = commSize(comm);
    const int rank = commRank(comm);
    // Every collective on the library's private duplicate of comm.
    const MPI_Comm privateComm = communicatorcontext::of(comm, loadName).privateComm;
    Collective collective(loadName, privateComm);

    // The same path everywhere.
    checkArguments(collective, path, {}, privateComm);

    // Every process opens the file itself, without waiting, and only a regular file.
    StepFault fault;
    FileDescriptor file;
    FileIdentity identity;
    runStep(collective, fault, [&] { file.reset(openRegularFile(path, loadName, identity)); });
    settleStep(collective, fault, true, privateComm);

    // Every process reads and checks the header through its own descriptor; the processes agree
    // that they hold one file, by its identity and its header's bytes, before any data is read.
    NpyHeader header;
    long long values[7] = {identity.device,
                           hostKey(),
                           identity.inode,
                           identity.size,
                           identity.modifiedSeconds,
                           identity.modifiedNanoseconds,
                           0};
    runStep(collective, fault, [&] {
        header = readNpyHeader(file.get(), path, loadName);
        values[6] = headerDigest(file.get(), header.dataOffset, path);
    });
    const StepOutcome opened = reduceStep(collective, fault, true, values, 7, privateComm);
    if (!opened.valuesAgree) {
        bool replaced = false;
        const int differing =
            firstDiffering(collective, opened, values, 7, path, file.get(), replaced, privateComm);
        if (replaced) {
            throw std::runtime_error(std::string(loadName) + ": " + quoted(path) +
                                     ": changed while it was read");
        }
        if (differing != size) {
            throw std::runtime_error(std::string(loadName) + ": " + quoted(path) +
                                     ": the processes do not see the same file: rank " +
                                     std::to_string(differing) + "'s differs from rank " +
                                     std::to_string(opened.firstSucceeded) +
                                     "'s (device, inode, size, modification time or header)");
        }
    }
    settleStep(collective, fault, opened, privateComm);
    // The same decision on every process, from the header of the same file: the shape must be a
    // pair of ints, and every process's block must fit an int's count of elements; rank 0's is
    // the largest.
    if (header.rows > INT_MAX || header.cols > INT_MAX) {
        throw std::length_error(std::string(loadName) + ": " + quoted(path) + ": a " +
                                std::to_string(header.rows) + " x " + std::to_string(header.cols) +
                                " array has a dimension beyond the int range");
    }
    const long long largestBlockCols =
        partition::blockCount(static_cast<int>(header.cols), size, 0);
    if (header.rows * largestBlockCols > INT_MAX) {
        throw std::length_error(
            std::string(loadName) + ": " + quoted(path) + ": the " + std::to_string(header.rows) +
            " x " + std::to_string(largestBlockCols) + " block of a " +
            std::to_string(header.rows) + " x " + std::to_string(header.cols) + " array over " +
            std::to_string(size) + " processes has more elements than an int counts");
    }

    // Each process allocates and reads its block through the descriptor that it read the header
    // through, then finds the file as it was before.
    DistributedMatrix result(0, 0, size, rank, comm);
    runStep(collective, fault, [&] {
        result = DistributedMatrix(static_cast<int>(header.rows), static_cast<int>(header.cols),
                                   size, rank, comm);
        readBlock(file.get(), header, result.localCols, result.colOffset,
                  detail::MatrixStorage::elements(result.localData).data(), path);
        requireUnchanged(file.get(), identity, path, loadName);
    });
    settleStep(collective, fault, true, privateComm);
    return result;
}

void DistributedMatrix::saveNpy(const std::string& path) const {
    const int size = commSize(comm);
    const int commRankHere = commRank(comm);
    // Every collective on the library's private duplicate of comm.
    const MPI_Comm privateComm = communicatorcontext::of(comm, saveName).privateComm;
    Collective collective(saveName, privateComm);
    collective.run([&] {
        if (numProcs != size) {
            throw std::invalid_argument(
                std::string(saveName) + ": the matrix is split over " + std::to_string(numProcs) +
                " processes, but its communicator has " + std::to_string(size) + ".");
        }
    });
    // The same path and shape everywhere.
    checkArguments(collective, path, {{"globalRows", globalRows}, {"globalCols", globalCols}},
                   privateComm);
    const bool root = commRankHere == 0;
    // The same decision on every process, from the agreed shape: the file's bytes must fit 64
    // bits. npyHeaderFor writes version 1.0 for any two ints, a header shorter than 2^16 + 10
    // bytes.
    long long fileBound = 0;
    if (!npyFileBytes(globalRows, globalCols, 8, (1LL << 16) + 10, fileBound)) {
        throw std::length_error(std::string(saveName) + ": " + quoted(path) + ": a " +
                                std::to_string(globalRows) + " x " + std::to_string(globalCols) +
                                " matrix is too large for any file");
    }

    // Every process can create a file in the directory, before anything is created there.
    StepFault fault;
    runStep(collective, fault, [&] { ReplacementFile::requireCreatableBeside(path, saveName); });
    settleStep(collective, fault, true, privateComm);

    // Rank 0 creates the temporary file, reserves its whole size and writes the header. A full
    // disk shows in the reservation: MPI-IO libraries do not all report the failed writes of a
    // collective call.
    const long long elementBytes = static_cast<long long>(globalRows) * globalCols * 8;
    long long dataOffset = 0;
    std::unique_ptr<ReplacementFile> temporary;
    SharedName tempName;
    runStep(collective, fault, [&] {
        const std::string header = npyHeaderFor(globalRows, globalCols);
        dataOffset = static_cast<long long>(header.size());
        if (root) {
            temporary.reset(new ReplacementFile(path, saveName));
            temporary->reserve(dataOffset + elementBytes);
            temporary->writeAt(header.data(), header.size(), 0);
            tempName.set(temporary->name());
        }
    });
    settleStep(collective, fault, root, privateComm);

    // Every process opens the temporary file by its name and finds the file that rank 0 created:
    // else the directory is not one that every process sees, and a collective open would wait.
    collective.call(MPI_Bcast(&tempName, sizeof tempName, MPI_BYTE, 0, privateComm), "MPI_Bcast");
    long long values[3] = {0, hostKey(), 0};
    runStep(collective, fault, [&] {
        const std::string name = tempName.str();
        const FileDescriptor probe(open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (probe.get() < 0) {
            const int error = errno;
            throw std::runtime_error(
                std::string(saveName) + ": " + quoted(path) +
                (error == ENOENT
                     ? ": not on a filesystem that every process sees: the temporary file " +
                           quoted(name) + " that rank 0 created beside it is not there"
                     : ": cannot open the temporary file " + quoted(name) +
                           " that rank 0 created beside it: " + std::strerror(error)));
        }
        const FileIdentity seen = identityOf(probe.get(), path, saveName);
        values[0] = seen.device;
        values[2] = seen.inode;
    });
    const StepOutcome visible = reduceStep(collective, fault, true, values, 3, privateComm);
    if (!visible.valuesAgree) {
        bool replaced = false;
        const int differing =
            firstDiffering(collective, visible, values, 3, path, -1, replaced, privateComm);
        if (differing != size) {
            throw std::runtime_error(std::string(saveName) + ": " + quoted(path) +
                                     ": not on a filesystem that every process sees: rank " +
                                     std::to_string(differing) + " finds another file than rank " +
                                     std::to_string(visible.firstSucceeded) +
                                     " at the temporary file's name");
        }
    }
    settleStep(collective, fault, visible, privateComm);

    // Every process opens the temporary file through MPI-IO and sets its view.
    const IoHints hints(collective);
    MpiFile file;
    ioCall(collective,
           MPI_File_open(privateComm, tempName.text, MPI_MODE_WRONLY, hints.info, &file.handle),
           path, "cannot open the temporary file through MPI-IO");
    if (file.handle != MPI_FILE_NULL) {
        collective.call(MPI_File_set_errhandler(file.handle, MPI_ERRORS_RETURN),
                        "MPI_File_set_errhandler");
    }
    collective.settle();
    MpiType filetype;
    setBlockView(collective, file.handle, globalRows, globalCols, localCols, colOffset, dataOffset,
                 hints.info, filetype, path);

    // Each process writes its block in rounds; a process that failed keeps taking part with
    // nothing to write, so that every process makes the same calls.
    const double* block = localData.getData().data();
    const long long elements = static_cast<long long>(globalRows) * localCols;
    const bool native = hostIsLittleEndian();
    const long long largestBlock =
        static_cast<long long>(globalRows) * ((globalCols + size - 1) / size);
    const long long perRound =
        std::max(1LL, native ? directRoundBytes / 8 : stagedRoundBytes / 8 / size);
    const long long roundCount = (largestBlock + perRound - 1) / perRound;
    std::vector<double> staging;
    collective.run([&] {
        staging.resize(native ? 0 : static_cast<std::size_t>(std::min(perRound, elements)));
    });
    for (long long round = 0; round < roundCount; ++round) {
        const long long first = round * perRound;
        long long n = std::max(0LL, std::min(perRound, elements - first));
        if (collective.failed()) {
            n = 0;
        }
        const double* source = block + first;
        if (!native && n > 0) {
            encodeLittleEndianDoubles(source, static_cast<std::size_t>(n), staging.data());
            source = staging.data();
        }
        MPI_Status status;
        const int code = MPI_File_write_at_all(file.handle, static_cast<MPI_Offset>(first * 8),
                                               n > 0 ? source : nullptr, static_cast<int>(n * 8),
                                               MPI_BYTE, &status);
        if (collective.failed()) {
            continue;
        }
        ioCall(collective, code, path, "cannot write its block");
        int put = 0;
        if (code == MPI_SUCCESS) {
            collective.call(MPI_Get_count(&status, MPI_BYTE, &put), "MPI_Get_count");
        }
        if (code == MPI_SUCCESS && put != n * 8) {
            collective.run([&] {
                throw std::runtime_error(std::string(saveName) + ": " + quoted(path) + ": wrote " +
                                         std::to_string(put) + " of " + std::to_string(n * 8) +
                                         " bytes of its block");
            });
        }
    }
    ioCall(collective, file.close(), path, "cannot close the file");
    // Every process wrote its block and closed the file. Then rank 0 flushes the whole file to
    // storage through its own descriptor (MPI_File_sync is collective, and a process that failed
    // in it could leave the others waiting), checks its size and renames it into place.
    collective.settle();
    runStep(collective, fault, [&] {
        if (root) {
            temporary->finish(dataOffset + elementBytes);
            temporary->commit();
        }
    });
    settleStep(collective, fault, root, privateComm);
}

}  // namespace distmatrix
