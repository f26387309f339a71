"""The Gram product through the Python module against numpy + mpi4py's local a @ a.T and
Allreduce, in one run, under mpiexec:

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=1 PYTHONPATH=build/release/python \\
        mpiexec -n 4 --bind-to core python3 bench/bench_python_gram.py [ROWS [COLS [REPS]]]

Each rank holds its own columns of a ROWS x COLS matrix (default 2048 x 32768), the blocks made
in place. After one call of each to warm up, REPS rounds (default 7) time, in turn, the module's
m.multiply_transposed(m) (SumOrder.PARTIALS, then ASCENDING) and numpy's local product plus
comm.Allreduce: a barrier, then the slowest rank's time. Rank 0 prints the median and minimum of
each and the ratio of the medians to numpy + mpi4py's, and the core that OpenBLAS runs.
"""

import ctypes
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from mpi4py import MPI  # noqa: E402

import distmatrix  # noqa: E402


def openblas_core():
    """The core name that the OpenBLAS under numpy reports, when it is the library loaded."""
    with open("/proc/self/maps") as maps:
        paths = {line.split()[-1] for line in maps if "openblas" in line and "/" in line}
    for path in sorted(paths):
        try:
            library = ctypes.CDLL(path)
            library.openblas_get_corename.restype = ctypes.c_char_p
            return library.openblas_get_corename().decode()
        except (OSError, AttributeError):
            continue
    return "unknown"


def timed(comm, call):
    comm.Barrier()
    start = time.perf_counter()
    call()
    elapsed = time.perf_counter() - start
    return comm.allreduce(elapsed, op=MPI.MAX)


def main():
    comm = MPI.COMM_WORLD
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 2048
    cols = int(sys.argv[2]) if len(sys.argv) > 2 else 32768
    reps = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    offset, count = distmatrix.column_block(cols, comm)
    block = np.random.default_rng(comm.rank).standard_normal((rows, count))
    m = distmatrix.DistributedMatrix.from_local_block(block, cols, comm)

    def ours(order):
        return lambda: m.multiply_transposed(m, order)

    def peer():
        local = block @ block.T
        comm.Allreduce(MPI.IN_PLACE, local, op=MPI.SUM)

    contenders = {
        "distmatrix PARTIALS": ours(distmatrix.SumOrder.PARTIALS),
        "distmatrix ASCENDING": ours(distmatrix.SumOrder.ASCENDING),
        "numpy + mpi4py": peer,
    }
    times = {name: [] for name in contenders}
    for call in contenders.values():
        call()
    for _ in range(reps):
        for name, call in contenders.items():
            times[name].append(timed(comm, call))

    if comm.rank == 0:
        print(f"Gram product of {rows} x {cols} at {comm.size} processes, {reps} rounds; "
              f"OpenBLAS core {openblas_core()}, "
              f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}")
        peer_median = float(np.median(times["numpy + mpi4py"]))
        for name, values in times.items():
            median = float(np.median(values))
            print(f"{name:22s} median {median * 1e3:9.2f} ms  min {min(values) * 1e3:9.2f} ms  "
                  f"ratio {median / peer_median:.3f}")


if __name__ == "__main__":
    main()
