"""The module's interface: the partition, the view of the block, the conversions, .npy files,
communicators and errors, each raised alike on every rank."""

import gc
import os
import pathlib
import resource
import threading
import time

import numpy as np
import pytest
from mpi4py import MPI

import distmatrix
from conftest import bits, distribute

DistributedMatrix = distmatrix.DistributedMatrix


@pytest.mark.parametrize("cols", [0, 1, 2, 7, 100])
def test_column_blocks_follow_the_partition_and_cover_every_column(comm, cols):
    blocks = comm.allgather(distmatrix.column_block(cols, comm))
    base, rem = divmod(cols, comm.size)
    for rank, (offset, count) in enumerate(blocks):
        assert count == base + (1 if rank < rem else 0)
        assert offset == (rank * base + min(rank, rem) if count else cols)
    assert sum(count for _, count in blocks) == cols


def test_local_is_a_writable_view_that_keeps_the_matrix_alive(comm):
    whole = np.arange(4 * 6, dtype=np.float64).reshape(4, 6)
    m = distribute(whole, comm)
    offset, count = distmatrix.column_block(6, comm)
    view = m.local
    assert view.shape == (4, count) and view.flags.writeable
    if count:
        assert np.shares_memory(view, m.local)
    view *= -1.0  # every rank negates its own block
    assert np.array_equal(m.gather(), -whole)
    # The view outlives every other reference to the matrix, and still reads its storage.
    del m
    gc.collect()
    assert np.array_equal(view, -whole[:, offset:offset + count])


@pytest.mark.parametrize("convert", [
    lambda block: block.astype(np.int32),            # another element type
    lambda block: np.asfortranarray(block),          # Fortran order
    lambda block: np.repeat(block, 2, axis=1)[:, ::2],  # a strided view
    lambda block: block.tolist(),                     # not an array at all
])
def test_blocks_of_other_types_and_layouts_are_converted(comm, convert):
    whole = np.arange(3 * 5, dtype=np.float64).reshape(3, 5)
    offset, count = distmatrix.column_block(5, comm)
    block = whole[:, offset:offset + count].copy()
    if count == 0:
        block = np.empty((3, 0))  # tolist() of an empty block would lose its row count
    m = DistributedMatrix.from_local_block(convert(block), 5, comm)
    block += 1.0  # the matrix holds its own copy
    assert m.shape == (3, 5)
    assert np.array_equal(m.gather(), whole)


def one_rank_passes(comm, rank_value, other_value):
    return rank_value if comm.rank == comm.size - 1 else other_value


@pytest.mark.parametrize("exception,make", [
    # A block of another column count than the partition gives (the library's check).
    (ValueError, lambda comm, block, cols: (np.zeros((3, block.shape[1] + 1)), cols)),
    # A block that is not 2-D, or holds complex values, or a column count that is not a whole
    # number (the module's own conversions, agreed before the library's collective).
    (ValueError, lambda comm, block, cols: (np.zeros(3), cols)),
    (TypeError, lambda comm, block, cols: (block.astype(complex), cols)),
    (TypeError, lambda comm, block, cols: (block, 4.5)),
    (ValueError, lambda comm, block, cols: (block, 2 ** 40)),
])
def test_a_bad_block_on_one_rank_raises_on_every_rank(comm, exception, make):
    offset, count = distmatrix.column_block(4, comm)
    block = np.ones((3, count))
    args = make(comm, block, 4) if comm.rank == comm.size - 1 else (block, 4)
    with pytest.raises(exception, match=f"rank {comm.size - 1}" if comm.size > 1 else ""):
        DistributedMatrix.from_local_block(*args, comm=comm)
    # The job goes on: the next collective meets every rank.
    assert distribute(np.ones((3, 4)), comm).sum() == 12.0


def test_product_errors_raise_value_error_on_every_rank(comm):
    a = distribute(np.ones((2, 3)), comm)
    b = distribute(np.ones((2, 4)), comm)
    with pytest.raises(ValueError, match="2 x 3.*2 x 4|2x3.*2x4"):
        a.multiply_transposed(b)
    with pytest.raises(TypeError):
        a.multiply_transposed(np.ones((2, 3)))


def test_an_allocation_that_fails_on_one_rank_raises_memory_error_on_every_rank(comm):
    # A Gram product of 12000 rows needs a 1.15 GB result on every rank; rank 0's address space is
    # limited so that it cannot have it.
    m = distribute(np.ones((12000, 1)), comm)
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    if comm.rank == 0:
        with open("/proc/self/statm") as statm:
            pages = int(statm.read().split()[0])
        resource.setrlimit(resource.RLIMIT_AS, (pages * os.sysconf("SC_PAGE_SIZE") + 2 ** 28, hard))
    try:
        with pytest.raises(MemoryError):
            m.multiply_transposed(m)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def test_npy_files_go_both_ways_with_numpy(comm, shared_dir):
    written = os.path.join(shared_dir, "numpy.npy")
    saved = os.path.join(shared_dir, "ours.npy")
    source = np.asfortranarray(np.arange(-20, 20, dtype=np.int16).reshape(5, 8))
    if comm.rank == 0:
        np.save(written, source)
    comm.Barrier()
    m = DistributedMatrix.load_npy(written, comm)
    assert m.shape == (5, 8)
    assert np.array_equal(bits(m.gather()), bits(source.astype(np.float64)))
    m.local[:] += 0.5
    m.save_npy(saved)
    if comm.rank == 0:
        back = np.load(saved)
        assert back.dtype == np.float64 and np.array_equal(back, source + 0.5)
    # A path-like object names the same file.
    assert DistributedMatrix.load_npy(pathlib.Path(saved), comm).shape == (5, 8)


@pytest.mark.parametrize("exception,operation", [
    (OSError, lambda comm, d: DistributedMatrix.load_npy(os.path.join(d, "missing.npy"), comm)),
    (OSError, lambda comm, d: distribute(np.ones((2, 2)), comm).save_npy(
        os.path.join(d, "no-such-folder", "out.npy"))),
    (ValueError, lambda comm, d: DistributedMatrix.load_npy(os.path.join(d, "a\0b.npy"), comm)),
])
def test_file_faults_raise_on_every_rank(comm, shared_dir, exception, operation):
    with pytest.raises(exception):
        operation(comm, shared_dir)


def test_communicators_that_cannot_carry_a_matrix_are_refused(comm):
    freed = comm.Dup()
    freed.Free()
    for bad in (MPI.COMM_NULL, freed):
        with pytest.raises(ValueError, match="COMM_NULL or has been freed"):
            distmatrix.column_block(4, bad)
        with pytest.raises(ValueError):
            DistributedMatrix.from_local_block(np.ones((1, 1)), 1, bad)
        with pytest.raises(ValueError):
            DistributedMatrix.load_npy("x.npy", bad)
    with pytest.raises(TypeError, match="mpi4py communicator"):
        distmatrix.column_block(4, "world")
    if comm.size > 1:
        half = comm.Split(comm.rank % 2, comm.rank)
        inter = half.Create_intercomm(0, comm, 1 if comm.rank % 2 == 0 else 0, tag=5)
        try:
            with pytest.raises(ValueError, match="intercommunicator"):
                distmatrix.column_block(4, inter)
            with pytest.raises(ValueError, match="intercommunicator"):
                DistributedMatrix.from_local_block(np.ones((1, 1)), 1, inter)
        finally:
            inter.Free()
            half.Free()


def test_a_matrix_whose_communicator_was_freed_refuses_its_collectives(comm):
    own = comm.Dup()
    m = distribute(np.ones((2, 3)), own)
    own.Free()
    for collective in (m.gather, m.sum, m.row_sums, lambda: m.multiply_transposed(m)):
        with pytest.raises(ValueError, match="communicator has been freed"):
            collective()


@pytest.mark.parametrize("collective", [
    lambda m: m.gather(), lambda m: m.multiply_transposed(m), lambda m: m.sum(),
])
def test_collectives_release_the_gil_while_they_wait(comm, collective):
    # The last rank enters the collective late; meanwhile the others wait in it, and a thread of
    # theirs must be able to run.
    if comm.size == 1:
        pytest.skip("needs a rank to wait for")
    m = distribute(np.ones((4, 4)), comm)
    ran = []
    thread = threading.Thread(target=lambda: (time.sleep(0.05), ran.append(time.monotonic())))
    comm.Barrier()
    if comm.rank == comm.size - 1:
        time.sleep(1.0)
    thread.start()
    collective(m)
    returned = time.monotonic()
    thread.join()
    if comm.rank != comm.size - 1:
        assert ran[0] < returned - 0.5
