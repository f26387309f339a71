#!/usr/bin/python3
"""Checks examples/npy_gram against numpy at 1, 2, 3 and 4 processes.

    check_gram.py WORKDIR NPY_GRAM MPIEXEC [MPIEXEC OPTIONS...]

numpy writes a data matrix X whose elements use every bit of their fractions over a wide range of
exponents; npy_gram computes X X^T at each process count. Every result must be the same file, and
equal bit for bit to X @ X.T computed in the same order with numpy: for each element, +0.0 plus
the rounded products added in ascending column order. A missing input must fail with the reason.
"""
import os
import subprocess
import sys

import numpy as np

from gram_support import ascending_gram, data_matrix


def main():
    work, program, mpiexec = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(work, exist_ok=True)
    # 23 columns: 2, 3 and 4 processes split them unevenly.
    x = data_matrix(22, 17, 23)
    data = os.path.join(work, "x.npy")
    np.save(data, x)
    expected = ascending_gram(x)
    failures = []
    results = {}
    for np_count in (1, 2, 3, 4):
        out = os.path.join(work, f"gram-np{np_count}.npy")
        run = subprocess.run(mpiexec + ["-n", str(np_count), program, data, out],
                             capture_output=True, text=True, timeout=120)
        if run.returncode != 0:
            failures.append(f"np {np_count}: exit {run.returncode}: {run.stderr.strip()}")
            continue
        with open(out, "rb") as f:
            results[np_count] = f.read()
        got = np.load(out)
        if got.shape != expected.shape or got.tobytes() != expected.tobytes():
            diff = np.argwhere(got.view("<u8") != expected.view("<u8"))[:3]
            failures.append(f"np {np_count}: differs from the ascending X @ X.T at {diff.tolist()}")
    if len(set(results.values())) > 1:
        failures.append("the files differ between process counts")
    # Bad input: the reason, once, from rank 0, and a failing status.
    missing = os.path.join(work, "missing.npy")
    run = subprocess.run(mpiexec + ["-n", "2", program, missing, os.path.join(work, "g.npy")],
                         capture_output=True, text=True, timeout=120)
    reason = (f"npy_gram: DistributedMatrix::loadNpy: '{missing}': cannot open it: "
              "No such file or directory")
    if run.returncode == 0 or run.stderr.count(reason) != 1:
        failures.append(f"missing input: exit {run.returncode}, stderr {run.stderr.strip()!r}")
    for failure in failures:
        print(failure)
    print(f"npy_gram: {len(results)} process counts checked against numpy")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
