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


@pytest.mark.parametrize(
    "init, iterations", [("custom", 3), ("nndsvda", 1)], ids=["custom", "nndsvda"]
)
def test_an_nmf_of_y_on_disk_three_times_the_workers_memory_is_the_in_memory_one(
    tmp_path, init, iterations
):
    low_rank_on_disk(tmp_path / "Y", ROWS, COLUMNS, RANK, CHUNK, seed=0)
    Y = da.from_npy_stack(tmp_path / "Y")
    assert Y.nbytes >= 3 * WORKERS * LIMIT
    settings = {"init": init, "max_iter": iterations, "tol": 0.0}
    W0_lazy = 0.5 + da.random.default_rng(2).random((ROWS, RANK), chunks=(CHUNK, RANK))
    if init == "custom":
        settings["H"] = np.random.default_rng(1).random((RANK, COLUMNS))
    with memory_limited_client(WORKERS, LIMIT) as client:
        start = {"W": W0_lazy} if init == "custom" else {}
        W_lazy, H, info = nmf(Y, RANK, **start, **settings)
        da.to_npy_stack(tmp_path / "W", W_lazy, axis=0)
        assert_workers_kept_within(client, LIMIT)
    W = da.from_npy_stack(tmp_path / "W").compute(scheduler="sync")

    # The same blocks in this process's memory, one after another: the same bits.
    Y_in_memory, W0 = dask.compute(Y, W0_lazy, scheduler="threads")
    start = {"W": W0} if init == "custom" else {}
    with dask.config.set(scheduler="sync"):
        lazy = da.from_array(Y_in_memory, chunks=(CHUNK, -1))
        W_held, H_held, info_held = nmf(lazy, RANK, **start, **settings)
        W_held = W_held.compute()
    assert W.tobytes() == W_held.tobytes() and H.tobytes() == H_held.tobytes()
    assert info.errors.tobytes() == info_held.errors.tobytes()

    # The in-memory NMF of the whole Y sums its products in another order, and starts NNDSVD
    # from an SVD of Y rather than from the eigenvectors of Y'Y.
    W_mem, H_mem, info_mem = nmf(Y_in_memory, RANK, **start, **settings)
    np.testing.assert_allclose(info.errors, info_mem.errors, rtol=1e-10)
    np.testing.assert_allclose(H, H_mem, rtol=1e-8, atol=1e-10 * H_mem.max())
    np.testing.assert_allclose(W, W_mem, rtol=1e-8, atol=1e-10 * W_mem.max())
    assert info.errors[-1] < info.errors[0]
