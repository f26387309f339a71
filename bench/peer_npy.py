#!/usr/bin/python3
"""numpy's np.save then np.load of an N x N float64 array on one process, the peer of
bench_npy_io time (run side by side by scripts/npy-bench). Reports figures only.

    peer_npy.py DIR [N]
"""
import os
import sys
import time

import numpy as np


def main():
    path = os.path.join(sys.argv[1], "peer.npy")
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 4096
    i, j = np.meshgrid(np.arange(n, dtype=np.float64), np.arange(n, dtype=np.float64),
                       indexing="ij")
    a = i * n + j
    del i, j
    start = time.perf_counter()
    np.save(path, a)
    saved = time.perf_counter()
    back = np.load(path)
    loaded = time.perf_counter()
    assert back.shape == a.shape
    print(f"numpy P=1 n={n} save+load {loaded - start:.4f} s "
          f"(save {saved - start:.4f} s, load {loaded - saved:.4f} s)")


if __name__ == "__main__":
    main()
