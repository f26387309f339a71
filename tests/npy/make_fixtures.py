#!/usr/bin/python3
"""Writes the .npy files that the load and save tests read, with numpy's own writer.

    make_fixtures.py DIR

DIR is emptied first.
Every array holds 1000 i + j at (i, j) (i for a 1-D array), so that a reader can check each
element without numpy; the special values file holds the bit patterns listed in SPECIAL_BITS.
DIR/manifest.txt names one file per line: name, rows, cols as a matrix, whether saving the
loaded matrix must give back the same bytes, and which values it holds.
"""
import os
import shutil
import sys

import numpy as np

# NaNs with payloads (quiet and signalling), both zeros, both infinities, the smallest subnormal
# and the largest finite double. The C++ tests list the same patterns.
SPECIAL_BITS = [0x7FF8000000000123, 0x7FF4000000000001, 0xFFF8000000000000, 0x8000000000000000,
                0x0000000000000000, 0x7FF0000000000000, 0xFFF0000000000000, 0x0000000000000001,
                0x7FEFFFFFFFFFFFFF]


def positional(rows, cols):
    i, j = np.meshgrid(np.arange(rows), np.arange(cols), indexing="ij")
    return 1000.0 * i + j


def main():
    out = sys.argv[1]
    # A fresh directory: the tests' saved files of an earlier run must not be checked again.
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    manifest = []

    def save(name, array, same_bytes, values="positional", version=None):
        path = os.path.join(out, name + ".npy")
        if version is None:
            np.save(path, array)
        else:
            with open(path, "wb") as f:
                np.lib.format.write_array(f, array, version=version)
        rows = array.shape[0]
        cols = array.shape[1] if array.ndim == 2 else 1
        manifest.append(f"{name} {rows} {cols} {int(same_bytes)} {values}")

    # Shapes: empty both ways, one element, one row, one column, tall, wide, fewer columns than
    # the largest process count (5), and a column count that 2, 3 and 4 do not divide.
    shapes = [(0, 0), (0, 5), (4, 0), (1, 1), (1, 7), (6, 1), (9, 2), (3, 4), (5, 13)]
    for rows, cols in shapes:
        save(f"f8_c_{rows}x{cols}", positional(rows, cols), True)
    # Every element type in both orders, on a shape that leaves blocks of 2 and 3 columns.
    for descr, tag in [("<f8", "f8"), (">f8", "bf8"), ("<f4", "f4"), ("<i4", "i4"), ("<i8", "i8"),
                       (">i4", "bi4")]:
        for order in "CF":
            if tag == "f8" and order == "C":
                continue
            array = np.asarray(positional(7, 11), dtype=descr, order=order)
            save(f"{tag}_{order.lower()}_7x11", array, False)
    save("f8_f_1x7", np.asfortranarray(positional(1, 7)), False)
    save("f8_f_6x1", np.asfortranarray(positional(6, 1)), False)
    save("f8_1d_6", positional(6, 1)[:, 0].copy(), False)
    # Tall enough for several rounds through the transposing buffer, at 3 and 4 processes beside
    # blocks of one column (5.6 MB).
    save("f8_f_140000x5", np.asfortranarray(positional(140000, 5)), False)
    # Format versions 2.0 and 3.0, which numpy writes only when asked.
    save("f8_c_3x4_v2", positional(3, 4), False, version=(2, 0))
    save("f8_c_3x4_v3", positional(3, 4), False, version=(3, 0))
    save("f8_f_3x4_v3", np.asfortranarray(positional(3, 4)), False, version=(3, 0))
    # Special values, bit for bit, in C and Fortran order.
    bits = np.array(SPECIAL_BITS + [0x3FF0000000000000] * 3, dtype="<u8").reshape(3, 4)
    save("special_c_3x4", bits.view("<f8"), True, "special")
    save("special_f_3x4", np.asfortranarray(bits.view("<f8")), False, "special")
    bigbits = bits.astype(">u8")
    save("special_b_3x4", bigbits.view(">f8"), False, "special")
    # The largest integers that a double holds exactly load; one beyond is refused.
    limits = np.array([[2**53, -(2**53)], [0, 1]], dtype="<i8")
    save("i8_exact_2x2", limits, False, "limits")

    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main()
