#pragma once

// How the processes of a communicator agree on the outcome of a collective operation: the
// argument check, the failure protocol that turns a failure on one process into the same exception
// on every process, and the check of MPI's return codes. Internal: not installed. Relies on MPI's
// C interface.
//
// The rule of every collective operation of the library, in four steps on the communicator that
// carries it (the private duplicate of the caller's, see communicatorcontext.h):
//
//   1. Prepare. Everything that can fail on one process alone is resolved before the first
//      message: the shapes and communicators of the operands, the product's kernel, every buffer
//      (the result's storage included), the window's size. A throw there becomes this process's
//      fault (run), and so does a refusal of its own arguments (refuseArguments).
//   2. Check. The first message is the argument check (check): one MPI_Allreduce that compares
//      what every process passed and carries every process's fault flag. When any process has a
//      fault, or the arguments differ, every process throws the same exception and the operation
//      ends there, before any of its own communication.
//   3. Communicate. What can still fail runs through run (computation, a late allocation) and
//      call (the return code of each MPI call). A failure there is recorded, never thrown: the
//      process goes on and still enters every collective call of the operation that the others
//      enter, skipping only the work whose input it lacks (failed() says so). No collective is
//      ever left for one process to enter alone.
//   4. Settle. One agreement step (settle) before the result is used: one MPI_Allreduce of one
//      int, and when a process failed, every process throws.
//
// Every process throws the type and message of the first failing process (the lowest rank),
// naming it: "operation: rank R: message". The types kept are std::invalid_argument,
// std::domain_error, std::length_error, std::out_of_range, std::logic_error, std::range_error,
// std::overflow_error, std::underflow_error, std::runtime_error and std::bad_alloc (as a
// std::bad_alloc whose what() carries the message); anything else arrives as std::runtime_error.
// A failing MPI call is a std::runtime_error with MPI_Error_string's text.
//
// An operation that uses it:
//
//     agreement::Collective collective("gather", privateComm);
//     std::vector<double> buffer;
//     collective.run([&] {
//         requireCommSize(...);          // throws: the fault of this process
//         buffer.resize(count);          // every buffer before the first message
//     });
//     collective.check({{"rows", globalRows}, {"columns", globalCols}});  // throws everywhere
//     collective.call(MPI_Allgatherv(..., privateComm), "MPI_Allgatherv");
//     collective.run([&] { /* unpack, unless the call failed */ });
//     collective.settle();               // throws everywhere when any process failed
//
// Only the agreement's own MPI calls (the check's and settle's) throw where they fail: they are
// the steps the others rely on, and an MPI library that fails them leaves nothing to agree with.
#include <initializer_list>
#include <string>
#include <vector>

#include <mpi.h>

namespace distmatrix {

namespace agreement {

/// One argument of a collective, named for the error message.
struct Argument {
    const char* name;
    long long value;
};

/// MPI's text for the error code, or "MPI error <code>" when MPI has none.
std::string mpiErrorText(int code);

/// Throws std::runtime_error("<call> failed: <MPI_Error_string>") when code is not MPI_SUCCESS:
/// for the MPI calls outside an operation's steps (setting up and releasing what the library
/// caches), and for any call whose failure no other process needs to hear of.
void checkMpi(int code, const char* call);

/// The size of comm and this process's rank in it; a failed query throws as checkMpi.
int commSize(MPI_Comm comm);
int commRank(MPI_Comm comm);

/// The failure protocol of one collective operation, as the comment above describes. Every process
/// of comm makes one, with the same operation name, and takes the same steps.
class Collective {
public:
    /// Starts operation on comm, the communicator that carries it. Allocates nothing.
    Collective(const char* operation, MPI_Comm comm) noexcept;

    /// Step 1: this process's own arguments are wrong; every process throws
    /// std::invalid_argument("operation: rank R " + what + ".") from check, what being for
    /// example "passed a null matrix".
    void refuseArguments(const char* what) noexcept;
    void refuseArguments(const std::string& what) noexcept;

    /// Step 2: the argument check, the operation's first message. Every process passes the same
    /// names (at most eight arguments). Returns when every process passed the same values and none
    /// has a fault; otherwise every process throws, naming the first rank whose arguments have a
    /// fault or differ from rank 0's. One MPI_Allreduce of 22 integers when all agree, then one
    /// MPI_Allgather and two broadcasts when not.
    void check(std::initializer_list<Argument> arguments);

    /// check, which also returns whether here holds on every process, in the same MPI_Allreduce.
    bool checkAll(std::initializer_list<Argument> arguments, bool here);

    /// Steps 1 and 3: runs step unless this process has a fault; an exception it throws becomes
    /// the fault, and the caller goes on to the next collective call. In step 1 the step must not
    /// communicate.
    template <typename Step>
    void run(Step&& step) noexcept {
        if (failed()) {
            return;
        }
        try {
            step();
        } catch (...) {
            recordCurrentException();
        }
    }

    /// Step 3: the return code of the named MPI call; a failure becomes this process's fault.
    void call(int code, const char* name) noexcept;

    /// Whether this process has a fault.
    bool failed() const noexcept { return kind != 0; }

    /// Step 4: one MPI_Allreduce of one int; when any process has a fault, every process throws
    /// the first failing process's exception (after two broadcasts of its message).
    void settle();

private:
    void recordCurrentException() noexcept;
    void record(int faultKind, const char* separator, const char* what, const char* end) noexcept;
    [[noreturn]] void throwFault(int rank, int faultKind, const std::string& tail) const;

    const char* operation;
    MPI_Comm comm;
    int kind = 0;
    // What follows "operation: rank R" in the message: ": what" or " passed ...".
    std::string tail;
};

/// The argument check alone, for an operation with nothing to prepare: localFault, when not empty,
/// is the refusal of this process's own arguments ("passed a ..."). Throws as Collective::check.
void requireSameArguments(const char* operation, MPI_Comm comm,
                          std::initializer_list<Argument> arguments,
                          const std::string& localFault = std::string());

}  // namespace agreement

}  // namespace distmatrix
