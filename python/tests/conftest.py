"""Fixtures of the module's tests, which every rank of an mpiexec job runs, in the same order."""

import shutil
import sys
import tempfile

import numpy as np
import pytest
from mpi4py import MPI

import distmatrix


def pytest_runtest_logreport(report):
    # A rank whose test fails would leave the others waiting in that test's collectives: it says
    # what failed and ends the whole job.
    world = MPI.COMM_WORLD
    if report.failed and world.Get_size() > 1:
        sys.stderr.write(f"rank {world.Get_rank()}: {report.nodeid} failed\n{report.longreprtext}\n")
        sys.stderr.flush()
        world.Abort(1)


@pytest.fixture
def comm():
    return MPI.COMM_WORLD


@pytest.fixture
def shared_dir(comm):
    """A folder that every rank of comm names alike (the ranks share one machine)."""
    path = tempfile.mkdtemp(prefix="distmatrix-py-") if comm.rank == 0 else None
    path = comm.bcast(path, root=0)
    yield path
    comm.Barrier()
    if comm.rank == 0:
        shutil.rmtree(path)


def distribute(whole, comm):
    """The distributed matrix of whole, which every rank holds, each passing its own columns."""
    offset, count = distmatrix.column_block(whole.shape[1], comm)
    return distmatrix.DistributedMatrix.from_local_block(
        whole[:, offset:offset + count], whole.shape[1], comm)


def spread_values(rng, shape):
    """Values of many magnitudes and both signs, whose sums depend on the order of addition."""
    return rng.standard_normal(shape) * 10.0 ** rng.integers(-8, 9, size=shape)


def ascending_product(a, b):
    """a @ b.T with each element summed in ascending column order from +0.0, never fused."""
    c = np.zeros((a.shape[0], b.shape[0]))
    for q in range(a.shape[1]):
        c = c + np.outer(a[:, q], b[:, q])
    return c


def bits(array):
    return np.ascontiguousarray(array, dtype=np.float64).view(np.uint64)
