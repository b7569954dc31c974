import dask
import dask.array as da
import numpy as np
import pytest
from memory_limited_cluster import (
    assert_workers_kept_within,
    low_rank_on_disk,
    memory_limited_client,
)

from tamso.decomposition import nmf

# They measure the workers' memory, which a sanitizer runtime changes, against a limit.
pytestmark = [pytest.mark.plain_memory, pytest.mark.alone]

WORKERS = 2
#: Each worker's limit; a worker process holds about 120 MiB before it computes anything.
LIMIT = 320 * 2**20
ROWS, COLUMNS, RANK, CHUNK = 256_000, 1000, 8, 2000


def test_an_nmf_of_y_on_disk_three_times_the_workers_memory_is_the_in_memory_one(tmp_path):
    low_rank_on_disk(tmp_path / "Y", ROWS, COLUMNS, RANK, CHUNK, seed=0)
    Y = da.from_npy_stack(tmp_path / "Y")
    assert Y.nbytes >= 3 * WORKERS * LIMIT
    H0 = np.random.default_rng(1).random((RANK, COLUMNS))
    W0_lazy = 0.5 + da.random.default_rng(2).random((ROWS, RANK), chunks=(CHUNK, RANK))
    settings = {"init": "custom", "H": H0, "max_iter": 3, "tol": 0.0}
    with memory_limited_client(WORKERS, LIMIT) as client:
        W_lazy, H, info = nmf(Y, RANK, W=W0_lazy, **settings)
        da.to_npy_stack(tmp_path / "W", W_lazy, axis=0)
        assert_workers_kept_within(client, LIMIT)
    W = da.from_npy_stack(tmp_path / "W").compute(scheduler="sync")

    # The same blocks in this process's memory, one after another: the same bits.
    Y_in_memory, W0 = dask.compute(Y, W0_lazy, scheduler="threads")
    with dask.config.set(scheduler="sync"):
        W_held, H_held, info_held = nmf(da.from_array(Y_in_memory, chunks=(CHUNK, -1)), RANK,
                                        W=W0, **settings)  # fmt: skip
        W_held = W_held.compute()
    assert W.tobytes() == W_held.tobytes() and H.tobytes() == H_held.tobytes()
    assert info.errors.tobytes() == info_held.errors.tobytes()

    # The in-memory NMF of the whole Y sums its products in another order.
    W_mem, H_mem, info_mem = nmf(Y_in_memory, RANK, W=W0, **settings)
    np.testing.assert_allclose(info.errors, info_mem.errors, rtol=1e-10)
    np.testing.assert_allclose(H, H_mem, rtol=1e-8, atol=1e-10 * H_mem.max())
    np.testing.assert_allclose(W, W_mem, rtol=1e-8, atol=1e-10 * W_mem.max())
    assert info.errors[-1] < 0.5 * info.errors[0]
