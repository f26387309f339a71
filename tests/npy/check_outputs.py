#!/usr/bin/python3
"""Checks the .npy files that the load and save tests wrote, with numpy.

    check_outputs.py DIR

For every file DIR/out-*/NAME.npy whose NAME is a file numpy wrote (DIR/NAME.npy), numpy.load
must read it, and it must be byte for byte what numpy.save writes of numpy's own array as a 2-D
C-order float64 array (a 1-D array of n elements as n x 1): the same header, the same values,
NaN payloads and signed zeros included.
"""
import glob
import io
import os
import sys

import numpy as np


def main():
    root = sys.argv[1]
    checked = 0
    failures = []
    for saved in sorted(glob.glob(os.path.join(root, "out-*", "*.npy"))):
        name = os.path.basename(saved)
        source = os.path.join(root, name)
        if not os.path.exists(source):
            continue
        expected = np.load(source)
        if expected.ndim == 1:
            expected = expected.reshape(-1, 1)
        expected = np.ascontiguousarray(expected.astype("<f8"))
        buffer = io.BytesIO()
        np.save(buffer, expected)
        with open(saved, "rb") as f:
            data = f.read()
        got = np.load(saved)
        if data != buffer.getvalue():
            failures.append(f"{saved}: not the bytes numpy.save writes of {source}")
        elif got.shape != expected.shape or got.tobytes() != expected.tobytes():
            failures.append(f"{saved}: numpy.load reads other values than {source} holds")
        checked += 1
    for failure in failures:
        print(failure)
    print(f"checked {checked} files under {root}/out-*")
    if failures or checked == 0:
        sys.exit(1)


if __name__ == "__main__":
    main()
