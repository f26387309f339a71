#pragma once

// The cross-rank argument check of the collectives: every process of a communicator learns
// whether all passed the same arguments. Internal: not installed. Relies on MPI's C interface.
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

/// The argument check of every collective. Every process of comm calls it with the same operation
/// and argument names (at most eight arguments); localFault, when not empty, says what is wrong
/// with this process's own arguments ("passed a ..."). When the arguments are the same on every
/// process and no process found a fault, it costs one MPI_Allreduce of 21 integers. Otherwise
/// every process throws std::invalid_argument naming the first rank whose arguments have a fault
/// or differ from rank 0's, after one MPI_Allgather of the values (and a broadcast of that rank's
/// fault), so that all processes give the same message.
void requireSameArguments(const char* operation, MPI_Comm comm,
                          const std::vector<Argument>& arguments,
                          const std::string& localFault = std::string());

}  // namespace agreement

}  // namespace distmatrix
