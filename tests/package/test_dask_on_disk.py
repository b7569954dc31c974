"""Batches read from disk block by block and written to disk block by block, by workers whose
memory holds a third of them."""

import dask.array as da
import numpy as np
import pytest
from memory_limited_cluster import (
    assert_workers_kept_within,
    low_rank_on_disk,
    memory_limited_client,
)
from threadpoolctl import threadpool_limits

from tamso.solvers import solve_nonneg_lstsq, solve_nonneg_qp_batch

# They measure the workers' memory, which a sanitizer runtime changes, against a limit.
pytestmark = [pytest.mark.plain_memory, pytest.mark.alone]

WORKERS = 2
#: Each worker's limit; a worker process holds about 120 MiB before it computes anything.
LIMIT = 320 * 2**20
ROWS, COLUMNS, SOURCES, K, CHUNK = 512_000, 500, 12, 20, 4000


@pytest.fixture(scope="module")
def on_disk(tmp_path_factory):
    """B on disk, 3 times the workers' memory, and a design A of the sources that made it and
    of others, whose coefficients are mostly zero."""
    path = tmp_path_factory.mktemp("batch") / "B"
    sources = low_rank_on_disk(path, ROWS, COLUMNS, SOURCES, CHUNK, seed=3)
    others = np.random.default_rng(4).random((K - SOURCES, COLUMNS))
    return path, np.ascontiguousarray(np.vstack([sources, others]).T)


def least_squares(A, B):
    return solve_nonneg_lstsq(A, B)


def qp_batch(A, B):
    return solve_nonneg_qp_batch(A.T @ A, 2.0 * (B @ A), method="gram_updates")


@pytest.mark.parametrize("solve", [least_squares, qp_batch])
def test_a_batch_on_disk_three_times_the_workers_memory_streams_to_the_in_memory_bits(
    on_disk, tmp_path, solve
):
    path, A = on_disk
    B = da.from_npy_stack(path)
    assert B.nbytes >= 3 * WORKERS * LIMIT
    with memory_limited_client(WORKERS, LIMIT) as client:
        da.to_npy_stack(tmp_path / "X", solve(A, B), axis=0)
        assert_workers_kept_within(client, LIMIT)
    X = da.from_npy_stack(tmp_path / "X").compute(scheduler="sync")
    # The same rows in this process's memory give the same bits; for the QP, with C formed
    # from each block of B as on the workers, on one BLAS thread (whose count changes the
    # product's bits).
    if solve is qp_batch:
        with threadpool_limits(1):
            C = (2.0 * (B @ A)).compute(scheduler="sync")
        expected = solve_nonneg_qp_batch(A.T @ A, C, method="gram_updates")
    else:
        expected = solve(A, B.compute(scheduler="threads"))
    assert X.tobytes() == expected.tobytes()
    # The other sources' coefficients meet their bound in many rows.
    assert 0.1 < np.mean(X[:, SOURCES:] == 0.0) < 0.9
