"""The principal components of the handwritten digits, from their covariance matrix computed as
one distributed Gram product.

    mpiexec -n 4 python3 examples/python/gram.py [DIGITS_CSV_GZ]

(with PYTHONPATH=build/release/python for the module of the build tree; scripts/fetch-digits
fetches the data set to build/data/digits.csv.gz, the default path). The samples are split by
columns over the processes: each holds the 64 pixels of its own samples. Every step adds in
ascending order (the row sums, and the Gram product with SumOrder.ASCENDING), so the covariance
matrix has the same bits at every process count; its digest shows it.
"""

import hashlib
import os
import sys

import numpy as np
from mpi4py import MPI

import distmatrix

comm = MPI.COMM_WORLD
path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "data", "digits.csv.gz")

# Rows of 64 pixels and a label. Each process reads the file and keeps its own samples, one
# column each: features x samples.
data = np.loadtxt(path, delimiter=",")
pixels = data[:, :64].T
features, samples = pixels.shape
offset, count = distmatrix.column_block(samples, comm)
x = distmatrix.DistributedMatrix.from_local_block(pixels[:, offset:offset + count], samples, comm)
del data, pixels

# Centre each pixel in place through the view of the block, then the covariance as a Gram product.
mean = x.row_sums() / samples
x.local[:] -= mean[:, None]
covariance = x.multiply_transposed(x, distmatrix.SumOrder.ASCENDING) / (samples - 1)

# Every process holds the whole covariance: the eigenvectors are a local step.
variances, components = np.linalg.eigh(covariance)
variances, components = variances[::-1], components[:, ::-1]
explained = np.cumsum(variances) / variances.sum()

if comm.rank == 0:
    reference = np.cov(np.loadtxt(path, delimiter=",")[:, :64], rowvar=False)
    print(f"processes: {comm.size}, samples: {samples}, features: {features}")
    print("variance explained by the first 5 components:",
          " ".join(f"{share:.4f}" for share in explained[:5]))
    print(f"components for 90% of the variance: {int(np.searchsorted(explained, 0.9)) + 1}")
    print("matches numpy.cov:", "yes" if np.allclose(covariance, reference, rtol=1e-12,
                                                     atol=1e-12) else "no")
    print("covariance digest:", hashlib.sha256(covariance.tobytes()).hexdigest()[:16])
