#!/usr/bin/python3
"""Writes the .npy files that the load and save tests read, with numpy's own writer.

    make_fixtures.py DIR

DIR is emptied first.
Every array holds 1000 i + j at (i, j) (i for a 1-D array), so that a reader can check each
element without numpy; the special values file holds the bit patterns listed in SPECIAL_BITS. The files of the narrow
element types (EDGES) hold each type's edge values and then a ramp; beside each such NAME.npy,
NAME.f8 holds what numpy's astype(np.float64) makes of it, as row-major little-endian doubles of
the array as a matrix, for the tests to compare bit for bit.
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


# The edge values of each narrow element type, as the values or (f2) the bit patterns: zero, the
# extremes, the values next to them; for f2 both zeros, both infinities, quiet and signalling NaNs
# of either sign with payloads, the smallest and largest subnormals and the extreme normals. b1
# holds bytes other than 0 and 1, which numpy reads as True.
EDGES = {
    "u1": [0, 1, 127, 128, 254, 255],
    "i1": [0, 1, -1, 127, -128, -127],
    "u2": [0, 1, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF],
    "i2": [0, -1, 32767, -32768, 255, -256],
    "u4": [0, 1, 2**31 - 1, 2**31, 2**32 - 1, 2**24 + 1],
    "u8": [0, 1, 2**53, 2**53 - 1, 2**32, 2**63 // 2**20],
    "f2": [0x0000, 0x8000, 0x7C00, 0xFC00, 0x7E00, 0xFE00, 0x7C01, 0xFE01, 0x7DFF, 0x0001,
           0x83FF, 0x03FF, 0x0400, 0x7BFF, 0xFBFF, 0x3C00, 0x3555],
    "b1": [0, 1, 2, 255, 0x80],
}


def edge_array(tag, rows, cols):
    """EDGES[tag], then a ramp, as a rows x cols array (rows elements when cols is None)."""
    n = rows * (cols or 1)
    edges = EDGES[tag]
    ramp = np.arange(len(edges), n)
    if tag == "f2":
        bits = np.concatenate([edges, 0x3C00 + 37 * ramp]).astype("<u2")
        flat = bits.view("<f2")
    elif tag == "b1":
        flat = np.concatenate([edges, ramp % 3]).astype("u1").view("b1")
    else:
        flat = np.concatenate([np.array(edges, dtype=tag), (ramp * 7).astype(tag)])
    return flat[:n].reshape((rows, cols) if cols else (rows,))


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
    # The narrow types in both orders and both byte orders, 2-D and 1-D, against numpy's doubles.
    def save_astype(name, array):
        save(name, array, False, "astype")
        matrix = array.reshape(array.shape[0], -1)
        with open(os.path.join(out, name + ".f8"), "wb") as f:
            f.write(np.ascontiguousarray(matrix.astype(np.float64)).astype("<f8").tobytes())

    for tag in EDGES:
        single = tag in ("u1", "i1", "b1")
        for order in "CF":
            for byteorder in "<" if single else "<>":
                array = edge_array(tag, 4, 7)
                array = np.asarray(array, dtype=array.dtype.newbyteorder(byteorder), order=order)
                prefix = "" if byteorder == "<" else "b"
                save_astype(f"{prefix}{tag}_{order.lower()}_4x7", array)
        save_astype(f"{tag}_1d_17", edge_array(tag, 17, None))
    # The largest integers that a double holds exactly load; one beyond is refused.
    limits = np.array([[2**53, -(2**53)], [0, 1]], dtype="<i8")
    save("i8_exact_2x2", limits, False, "limits")

    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main()
