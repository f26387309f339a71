#!/usr/bin/python3
"""The job of bench_centre_gram in numpy + mpi4py, its peer: each rank loads its columns of a
rows x cols .npy file (np.load with mmap_mode, then a copy of its columns), centres them in place
(x -= x.mean(0)), takes its local x @ x.T and adds the results with comm.Allreduce. Reports each
phase's time (the slowest rank's, from a barrier) and the largest peak resident size
(ru_maxrss) over the ranks, in the same words as bench_centre_gram. Reports figures only.

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1 \\
        mpiexec -n 4 --bind-to core python3 bench/peer_centre_gram.py FILE [ROUNDS]
"""
import os
import resource
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from mpi4py import MPI  # noqa: E402


def main():
    comm = MPI.COMM_WORLD
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3

    def slowest(seconds):
        return comm.allreduce(seconds, op=MPI.MAX)

    for round_ in range(rounds):
        comm.Barrier()
        start = time.perf_counter()
        whole = np.load(sys.argv[1], mmap_mode="r")
        rows, cols = whole.shape
        base, extra = divmod(cols, comm.size)
        first = comm.rank * base + min(comm.rank, extra)
        count = base + (1 if comm.rank < extra else 0)
        x = np.array(whole[:, first:first + count])
        del whole
        loaded = slowest(time.perf_counter() - start)

        comm.Barrier()
        start = time.perf_counter()
        x -= x.mean(0)
        centred = slowest(time.perf_counter() - start)

        comm.Barrier()
        start = time.perf_counter()
        gram = x @ x.T
        comm.Allreduce(MPI.IN_PLACE, gram, op=MPI.SUM)
        grammed = slowest(time.perf_counter() - start)

        peak = comm.allreduce(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, op=MPI.MAX)
        block = comm.allreduce(x.nbytes, op=MPI.MAX)
        if comm.rank == 0:
            both = (block + gram.nbytes) / 2**20
            print(f"numpy P={comm.size} {rows}x{cols} round {round_}: load {loaded:.3f} "
                  f"centre {centred:.3f} gram {grammed:.3f} centre+gram {centred + grammed:.3f} "
                  f"total {loaded + centred + grammed:.3f} s; peak {peak / 1024:.0f} MiB, "
                  f"block + result {both:.1f} MiB ({peak / 1024 / both:.3f}x)")
        del x, gram


if __name__ == "__main__":
    main()
