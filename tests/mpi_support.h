#pragma once

// What the MPI tests share: this process's rank and the process count of a communicator.
#include <mpi.h>

inline int commRank(MPI_Comm comm) {
    int rank = 0;
    MPI_Comm_rank(comm, &rank);
    return rank;
}

inline int commSize(MPI_Comm comm) {
    int size = 0;
    MPI_Comm_size(comm, &size);
    return size;
}

inline int worldRank() { return commRank(MPI_COMM_WORLD); }

inline int worldSize() { return commSize(MPI_COMM_WORLD); }
