"""The products and the sums: their bits, the same on every rank and at every process count."""

import numpy as np
import pytest
from mpi4py import MPI

import distmatrix
from conftest import ascending_product, bits, distribute, spread_values

ASCENDING = distmatrix.SumOrder.ASCENDING
PARTIALS = distmatrix.SumOrder.PARTIALS

# (rows of A, rows of B, columns): more ranks than columns, one row, empty, and blocks of uneven
# width; the wide one spans several of the product's inner blocks.
SHAPES = [(5, 3, 7), (1, 4, 2), (6, 6, 1), (3, 2, 0), (0, 3, 4), (9, 11, 64), (17, 13, 1500)]


def same_on_every_rank(comm, array):
    gathered = comm.allgather(bits(array).tobytes())
    return all(b == gathered[0] for b in gathered)


@pytest.mark.parametrize("rows_a,rows_b,cols", SHAPES)
def test_ascending_has_the_sequential_bits_and_partials_agree_on_every_rank(
        comm, rows_a, rows_b, cols):
    rng = np.random.default_rng(rows_a * 1000 + rows_b * 10 + cols)
    a = spread_values(rng, (rows_a, cols))
    b = spread_values(rng, (rows_b, cols))
    if cols > 1 and rows_a > 0:
        a[0, :2] = [1e16, -1e16]  # a cancellation that only the ascending order keeps exact
        a[-1, 0] = -0.0
    da, db = distribute(a, comm), distribute(b, comm)

    ascending = da.multiply_transposed(db, ASCENDING)
    assert ascending.shape == (rows_a, rows_b) and ascending.dtype == np.float64
    assert ascending.flags.writeable and ascending.flags.c_contiguous
    if ascending.size:
        assert not ascending.flags.owndata  # the library's own result, not a copy of it
    assert np.array_equal(bits(ascending), bits(ascending_product(a, b)))

    partials = da.multiply_transposed(db)
    assert same_on_every_rank(comm, partials)
    np.testing.assert_allclose(partials, ascending, rtol=1e-9, atol=1e-9 * np.abs(a).max(initial=1)
                               * np.abs(b).max(initial=1))

    for order in (ASCENDING, PARTIALS):
        left = da.multiply_transposed_distributed(db, order=order)
        assert isinstance(left, distmatrix.DistributedMatrix) and left.shape == (rows_a, rows_b)
        assert np.array_equal(bits(left.gather()), bits(da.multiply_transposed(db, order=order)))


@pytest.mark.parametrize("order", [ASCENDING, PARTIALS])
def test_gram_product_is_exactly_symmetric_with_the_full_products_bits(comm, order):
    rng = np.random.default_rng(7)
    x = spread_values(rng, (12, 40))
    x[3, 5] = np.nan
    x[4, 6] = np.inf
    dx = distribute(x, comm)
    gram = dx.multiply_transposed(dx, order)
    g = bits(gram)
    assert np.array_equal(g, g.T)
    assert same_on_every_rank(comm, gram)
    if order is ASCENDING:
        assert np.array_equal(np.tril(g), np.tril(bits(ascending_product(x, x))))


def test_sums_have_the_sequential_bits(comm):
    rng = np.random.default_rng(11)
    x = spread_values(rng, (6, 23))
    x[1, :3] = [1e16, 1.0, -1e16]
    dx = distribute(x, comm)

    rows = np.zeros(6)
    for q in range(x.shape[1]):
        rows = rows + x[:, q]
    assert np.array_equal(bits(dx.row_sums()), bits(rows))

    columns = np.zeros(x.shape[1])
    for i in range(x.shape[0]):
        columns = columns + x[i]
    sums = dx.column_sums()
    assert sums.shape == (1, 23)
    assert np.array_equal(bits(sums.gather()), bits(columns[None, :]))

    total = dx.sum()
    assert comm.allgather(total) == [total] * comm.size
    assert total == pytest.approx(x.sum(), rel=1e-6, abs=1e-3)


@pytest.mark.parametrize("make", [
    lambda comm: comm.Split(comm.rank % 2, comm.rank),
    lambda comm: comm.Dup(),
    lambda comm: comm.Create_cart([comm.size]),
    lambda comm: MPI.COMM_SELF,
], ids=["split", "dup", "cart", "self"])
def test_other_intracommunicators_carry_their_own_products(comm, make):
    part = make(comm)
    try:
        # Each communicator's matrix of its own, seeded by its lowest rank in the world.
        seed = part.allreduce(comm.rank, op=MPI.MIN)
        x = spread_values(np.random.default_rng(20 + seed), (7, 9))
        dx = distribute(x, part)
        assert np.array_equal(bits(dx.multiply_transposed(dx, ASCENDING)),
                              bits(ascending_product(x, x)))
        assert np.array_equal(bits(dx.gather()), bits(x))
        del dx
    finally:
        if part != MPI.COMM_SELF:
            part.Free()
