#!/usr/bin/python3
"""Checks examples/npy_gram_distributed against numpy at 1, 2, 3 and 4 processes.

    check_gram_distributed.py WORKDIR NPY_GRAM_DISTRIBUTED MPIEXEC [MPIEXEC OPTIONS...]

numpy writes a data matrix X whose elements use every bit of their fractions over a wide range of
exponents, with more rows than the processes have columns of the result to hold. In the ascending
order every result must be the same file, bit for bit X @ X.T computed in that order with numpy
(+0.0 plus the rounded products added in ascending column order); with --partials each result
must be exactly symmetric and within rounding of X @ X.T: both sum the same k products, each
within (k - 1) roundings of the exact sum, so they differ by at most 2 k eps sum_k |x_ik x_jk|.
"""
import os
import subprocess
import sys

import numpy as np

from gram_support import ascending_gram, data_matrix


def main():
    work, program, mpiexec = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(work, exist_ok=True)
    # 29 rows and 23 columns: 2, 3 and 4 processes split both unevenly.
    x = data_matrix(23, 29, 23)
    data = os.path.join(work, "x.npy")
    np.save(data, x)
    expected = ascending_gram(x)
    bound = 2 * x.shape[1] * np.finfo(float).eps * (np.abs(x) @ np.abs(x).T)
    failures = []
    results = {}
    for np_count in (1, 2, 3, 4):
        for partials in (False, True):
            out = os.path.join(work, f"gram-np{np_count}{'-partials' if partials else ''}.npy")
            run = subprocess.run(mpiexec + ["-n", str(np_count), program] +
                                 (["--partials"] if partials else []) + [data, out],
                                 capture_output=True, text=True, timeout=120)
            name = f"np {np_count}{' --partials' if partials else ''}"
            if run.returncode != 0:
                failures.append(f"{name}: exit {run.returncode}: {run.stderr.strip()}")
                continue
            got = np.load(out)
            if got.shape != expected.shape:
                failures.append(f"{name}: shape {got.shape}")
            elif partials:
                if got.tobytes() != got.T.copy().tobytes():
                    failures.append(f"{name}: not exactly symmetric")
                if np.any(np.abs(got - x @ x.T) > bound):
                    failures.append(f"{name}: beyond rounding of X @ X.T")
            else:
                with open(out, "rb") as f:
                    results[np_count] = f.read()
                if got.tobytes() != expected.tobytes():
                    diff = np.argwhere(got.view("<u8") != expected.view("<u8"))[:3]
                    failures.append(f"{name}: differs from the ascending X @ X.T at "
                                    f"{diff.tolist()}")
    if len(set(results.values())) > 1:
        failures.append("the ascending files differ between process counts")
    for failure in failures:
        print(failure)
    print(f"npy_gram_distributed: {len(results)} process counts checked against numpy")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
