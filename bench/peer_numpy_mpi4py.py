"""The peer of the distributed product A·Bᵀ: the same product in numpy and mpi4py, as a user of
those would write it. Each rank holds its column block of A and B (the library's partition rule),
multiplies them with numpy (OpenBLAS, one thread per rank) and MPI_Allreduce adds the partial
products into the whole result on every rank. Reports figures only. Run it under mpiexec:

    mpiexec -n 4 /usr/bin/python3 bench/peer_numpy_mpi4py.py [--repetitions R] [--out FILE]
        [--gram] [--wide-gram ROWS COLS] [N...]

Each call is timed between two barriers, the longest rank's time; the median of R repetitions
(default 5) of a fixed number of calls per size is kept. Rank 0 writes one JSON object,
{"processes": P, "sizes": {"N": milliseconds per call, ...}}, to FILE (default standard output).
--gram adds "gram": {"N": ms, ...}, the Gram product A·Aᵀ as numpy users write it, a @ a.T (which
numpy hands to the BLAS as one symmetric rank-k update), then MPI_Allreduce; --wide-gram adds
"wide_gram": {"ROWSxCOLS": ms}, the same for a ROWS x COLS matrix.
"""
import argparse
import json
import os
import statistics
import sys

# One BLAS thread per rank, like the library's one thread per process; set before numpy loads.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from mpi4py import MPI  # noqa: E402


def block(n, processes, rank, row_offset):
    """This rank's columns of the n x n matrix with element (i, j) = 5 i + j + row_offset."""
    base, rem = divmod(n, processes)
    start = rank * base + min(rank, rem)
    count = base + (1 if rank < rem else 0)
    i = np.arange(n, dtype=np.float64)[:, None]
    j = np.arange(start, start + count, dtype=np.float64)[None, :]
    return np.ascontiguousarray(5 * i + j + row_offset)


def wide_block(rows, cols, processes, rank):
    """This rank's columns of the rows x cols matrix with element (i, j) = 5 i + j + 1."""
    base, rem = divmod(cols, processes)
    start = rank * base + min(rank, rem)
    count = base + (1 if rank < rem else 0)
    i = np.arange(rows, dtype=np.float64)[:, None]
    j = np.arange(start, start + count, dtype=np.float64)[None, :]
    return np.ascontiguousarray(5 * i + j + 1.0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--out")
    parser.add_argument("--gram", action="store_true")
    parser.add_argument("--wide-gram", nargs=2, type=int, metavar=("ROWS", "COLS"))
    parser.add_argument("sizes", nargs="*", type=int, default=[512, 1024, 2048, 4096])
    args = parser.parse_args()
    comm = MPI.COMM_WORLD
    rank, processes = comm.Get_rank(), comm.Get_size()

    def per_call(a, b, calls):
        """The median over the repetitions of the mean time of calls products a @ b.T summed."""
        medians = []
        for _ in range(args.repetitions):
            times = []
            for _ in range(calls):
                comm.Barrier()
                start = MPI.Wtime()
                local = a @ b.T
                total = np.empty_like(local)
                comm.Allreduce(local, total, op=MPI.SUM)
                comm.Barrier()
                times.append(comm.allreduce(MPI.Wtime() - start, op=MPI.MAX))
            medians.append(sum(times) / len(times))
        return 1e3 * statistics.median(medians)

    def calls_for(n):
        return 8 if n <= 512 else 4 if n <= 1024 else 2 if n <= 2048 else 1

    extra = {}
    if args.gram:
        extra["gram"] = {}
        for n in args.sizes:
            a = block(n, processes, rank, 1.0)
            extra["gram"][str(n)] = per_call(a, a, calls_for(n))
    if args.wide_gram:
        rows, cols = args.wide_gram
        a = wide_block(rows, cols, processes, rank)
        extra["wide_gram"] = {f"{rows}x{cols}": per_call(a, a, 1)}
        del a
    figures = {}
    for n in args.sizes:
        a = block(n, processes, rank, 1.0)
        b = block(n, processes, rank, 2.0)
        calls = 8 if n <= 512 else 4 if n <= 1024 else 2 if n <= 2048 else 1
        medians = []
        for _ in range(args.repetitions):
            times = []
            for _ in range(calls):
                comm.Barrier()
                start = MPI.Wtime()
                local = a @ b.T
                total = np.empty_like(local)
                comm.Allreduce(local, total, op=MPI.SUM)
                comm.Barrier()
                times.append(comm.allreduce(MPI.Wtime() - start, op=MPI.MAX))
            medians.append(sum(times) / len(times))
        figures[str(n)] = 1e3 * statistics.median(medians)
        # The corner element, exactly: sum over k of (k + 1)(k + 2).
        expected = float(sum((k + 1) * (k + 2) for k in range(n)))
        if rank == 0 and total[0, 0] != expected:
            print(f"warning: element (0, 0) at n={n} is {total[0, 0]!r}, expected {expected!r}",
                  file=sys.stderr)
    if rank == 0:
        text = json.dumps({"processes": processes, "sizes": figures, **extra})
        if args.out:
            with open(args.out, "w") as f:
                f.write(text + "\n")
        else:
            print(text)


if __name__ == "__main__":
    main()
