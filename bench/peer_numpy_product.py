#!/usr/bin/python3
"""numpy's a @ b.T on P OpenBLAS threads, the peer of bench_node_product: the first call and the
median and minimum of the next ones, in ms, for each size, and the OpenBLAS core that ran.
Reports figures only. Run it on the cores that the processes ran on, with OpenBLAS's own choice
of kernel:

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OPENBLAS_NUM_THREADS=7 taskset -c 8-14 \\
        peer_numpy_product.py 7 256,512,1024,2048
"""
import ctypes
import re
import sys
import time

import numpy as np


def openblas_core():
    """The core that the OpenBLAS library numpy loaded reports, or "?" when it is not OpenBLAS."""
    with open("/proc/self/maps") as maps:
        paths = [line.split()[-1] for line in maps if re.search(r"openblas|libblas", line)]
    try:
        library = ctypes.CDLL(paths[0])
        library.openblas_get_corename.restype = ctypes.c_char_p
        return library.openblas_get_corename().decode()
    except (IndexError, OSError, AttributeError):
        return "?"


def main():
    threads = int(sys.argv[1])
    sizes = [int(s) for s in sys.argv[2].split(",")]
    core = openblas_core()
    for n in sizes:
        rng = np.random.default_rng(n)
        a = rng.uniform(-1, 1, (n, n))
        b = rng.uniform(-1, 1, (n, n))
        start = time.perf_counter()
        a @ b.T
        first = time.perf_counter() - start
        # More calls where one is short, for a steady median.
        times = []
        for _ in range(41 if n <= 512 else 11):
            start = time.perf_counter()
            a @ b.T
            times.append(time.perf_counter() - start)
        times.sort()
        print(f"numpy P={threads} n={n} first={first * 1e3:.3f} median="
              f"{times[len(times) // 2] * 1e3:.3f} min={times[0] * 1e3:.3f} ms core={core}",
              flush=True)


if __name__ == "__main__":
    main()
