import collections
import re

import dask
import dask.array as da
import numpy as np
import pytest
from distributed import wait
from nmf_twin import near_exact_start

from tamso.decomposition import nmf


def data(rng, n=600, m=30, r=4):
    Y = rng.random((n, r)) @ rng.random((r, m))
    return Y + 0.1 * Y.mean() * rng.random((n, m))


@pytest.mark.parametrize("init", ["custom", "nndsvd", "nndsvda"])
def test_a_dask_factorisation_follows_the_in_memory_one_at_every_step(client, rng, init):
    Y = data(rng)
    start = {"W": 0.5 + rng.random((600, 4)), "H": 0.5 + rng.random((4, 30))}
    kwargs = start if init == "custom" else {}
    lazy = da.from_array(Y, chunks=(130, 10))
    W, H, info = nmf(Y, 4, init=init, max_iter=8, tol=0.0, **kwargs)
    W_d, H_d, info_d = nmf(lazy, 4, init=init, max_iter=8, tol=0.0, **kwargs)
    assert isinstance(W_d, da.Array) and W_d.chunks == ((130,) * 4 + (80,), (4,))
    assert info_d.n_iter == info.n_iter == 8
    for mine, theirs in [
        (info_d.errors, info.errors),
        (info_d.gradient_norms, info.gradient_norms),
    ]:
        np.testing.assert_allclose(mine, theirs, rtol=1e-10)
    np.testing.assert_allclose(W_d.compute(), W, rtol=1e-10, atol=1e-10 * W.max())
    np.testing.assert_allclose(H_d, H, rtol=1e-10, atol=1e-10 * H.max())
    # W stays on the workers, a persisted block per row block of Y; where the scheduler puts
    # each block is its own affair.
    held = client.who_has(W_d)
    assert len(held) == 5 and all(held.values())


def test_a_dask_factorisation_stops_where_the_in_memory_one_does(client, rng):
    Y = data(rng, n=400)
    _, _, info = nmf(Y, 4, tol=1e-3, max_iter=500)
    _, H_d, info_d = nmf(da.from_array(Y, chunks=(100, -1)), 4, tol=1e-3, max_iter=500)
    assert info_d.n_iter == info.n_iter < 500
    assert H_d.dtype == np.float64


def test_float32_dask_data_gives_float32_factors(client, rng):
    Y = data(rng, n=200).astype(np.float32)
    W, H, _ = nmf(da.from_array(Y, chunks=(50, -1)), 3, init="random", random_state=0, max_iter=5)
    assert W.dtype == np.float32 and H.dtype == np.float32
    assert (W.compute() >= 0).all() and (H >= 0).all()


@pytest.mark.parametrize(
    "Y, message",
    [
        (-np.ones((4, 3)), "Negative values in data: Y must be non-negative, and its smallest "
         "entry is -1.0"),
        (np.full((4, 3), np.nan), "Y must be finite; it holds 12 NaN or infinite entries"),
    ],
    ids=["negative", "nan"],
)  # fmt: skip
def test_bad_dask_data_is_refused_before_the_loop(Y, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        nmf(da.from_array(Y, chunks=(2, -1)), 2)


@pytest.mark.parametrize(
    "scale, penalty",
    [(1e-170, {}), (1e160, {}), (1.0, {"alpha_W": 0.01, "l1_ratio": 0.5}),
     (1e-170, {"alpha_W": 1e-170, "alpha_H": 1e-171})],
    ids=["tiny", "huge", "regularised", "tiny-regularised"],
)  # fmt: skip
def test_a_dask_factorisation_of_any_scale_and_penalty_is_the_in_memory_one(
    client, rng, scale, penalty
):
    Y = data(rng, n=300) * scale
    W, H, info = nmf(Y, 4, max_iter=6, tol=0.0, **penalty)
    W_d, H_d, info_d = nmf(da.from_array(Y, chunks=(70, -1)), 4, max_iter=6, tol=0.0, **penalty)
    np.testing.assert_allclose(info_d.errors, info.errors, rtol=1e-10)
    np.testing.assert_allclose(info_d.penalised_errors, info.penalised_errors, rtol=1e-10)
    assert info_d.data_norm == pytest.approx(info.data_norm, rel=1e-12)
    np.testing.assert_allclose(W_d.compute(), W, rtol=1e-9, atol=1e-10 * W.max())
    np.testing.assert_allclose(H_d, H, rtol=1e-9, atol=1e-10 * H.max())


def test_a_nearly_exact_dask_fit_reports_the_in_memory_error(client):
    Y, W0, H0 = near_exact_start(300, 20, 4)
    start = {"W": W0, "H": H0}
    _, _, info = nmf(Y, 4, max_iter=100, tol=0.0, **start)
    _, _, info_d = nmf(da.from_array(Y, chunks=(70, -1)), 4, max_iter=100, tol=0.0, **start)
    assert info.errors[-1] < 1e-6
    np.testing.assert_allclose(info_d.errors, info.errors, rtol=1e-6)


def test_each_block_is_stepped_once_an_iteration(rng, monkeypatch):
    import tamso._nmf_dask as nmf_dask

    stepped = []
    block_step = nmf_dask._block_step

    def counted(Y_block, *args):
        stepped.append(len(Y_block))
        return block_step(Y_block, *args)

    monkeypatch.setattr(nmf_dask, "_block_step", counted)
    Y = data(rng, n=250)
    with dask.config.set(scheduler="synchronous"):
        _, H_d, info_d = nmf(da.from_array(Y, chunks=(60, -1)), 4, max_iter=3, tol=0.0)
    _, H, info = nmf(Y, 4, max_iter=3, tol=0.0)
    # The start's W step and one an iteration, each over the five blocks once.
    assert sorted(stepped) == sorted([60, 60, 60, 60, 10] * 4)
    np.testing.assert_allclose(info_d.errors, info.errors, rtol=1e-10)
    np.testing.assert_allclose(H_d, H, rtol=1e-9, atol=1e-10 * H.max())


def off_boundary(A):
    """A copy of A whose data starts one byte past an 8-byte boundary, as a block that arrived
    inside a task's message can."""
    raw = np.zeros(A.nbytes + 1, np.uint8)
    shifted = np.frombuffer(raw.data, np.float64, A.size, offset=1).reshape(A.shape)
    shifted[...] = A
    assert shifted.ctypes.data % 8 and shifted.flags.c_contiguous
    return shifted


@pytest.mark.parametrize("rows", [(50, 50), (50, 20), (20, 50)], ids=["same", "smaller", "larger"])
def test_blocks_off_their_boundary_step_to_the_bits_of_aligned_ones(rng, rows):
    from tamso._nmf_dask import _block_step
    from tamso._nmf_penalty import FactorPenalty

    H = rng.random((3, 12))
    penalty = FactorPenalty(0.01, 0.02)
    blocks = [(rng.random((n, 12)), rng.random((n, 3))) for n in rows]
    # Every block's results are kept while the next block is stepped on the same thread, so
    # that none of them may read the copy of its block that the next one overwrites.
    kept = [_block_step(off_boundary(Y), W, H, H @ H.T, penalty) for Y, W in blocks]
    for (Y, W), (W_new, sums) in zip(blocks, kept, strict=True):
        W_aligned, sums_aligned = _block_step(Y, W, H, H @ H.T, penalty)
        assert W_new.tobytes() == W_aligned.tobytes()
        assert sums.tobytes() == sums_aligned.tobytes()


@pytest.mark.parametrize("persisted", [True, False], ids=["persisted", "lazy"])
def test_each_block_step_asks_for_the_workers_that_hold_its_block_of_y(client, rng, persisted):
    from tamso._nmf_dask import OnCluster

    Y = da.from_array(data(rng, n=400), chunks=(50, -1))
    if persisted:
        # Held on one worker, so that the scheduler would spread the steps over both.
        holder = sorted(client.scheduler_info()["workers"])[0]
        Y = client.persist(Y, workers=[holder])
        wait(Y)
    held = client.who_has(Y)
    expected = [held[key] if persisted else None for (key,) in Y.__dask_keys__()]
    assert OnCluster(Y, 4)._holders == expected
    assert not persisted or expected == [(holder,)] * 8


@pytest.mark.parametrize("scale", [1.0, 1e160], ids=["unit", "huge"])
def test_y_is_read_once_for_its_checks_and_norm_then_once_a_w_step(rng, scale):
    # A Y on disk costs a read of every block each pass: the checks and ||Y||² share one,
    # unless Y's scale needs its norm again in other units.
    Y = data(rng, n=400) * scale
    reads = collections.Counter()

    def read(block, block_info=None):
        reads[block_info[0]["chunk-location"][0]] += 1
        return block

    lazy = da.from_array(Y, chunks=(100, -1)).map_blocks(read, dtype=np.float64)
    start = {"W": 0.5 + rng.random((400, 4)), "H": 0.5 + rng.random((4, 30))}
    with dask.config.set(scheduler="sync"):
        _, _, info = nmf(lazy, 4, max_iter=3, tol=0.0, **start)
    _, _, info_memory = nmf(Y, 4, max_iter=3, tol=0.0, **start)
    passes = 1 + (scale != 1.0) + 1 + 3
    assert reads == dict.fromkeys(range(4), passes)
    assert info.data_norm == pytest.approx(info_memory.data_norm, rel=1e-12)
    np.testing.assert_allclose(info.errors, info_memory.errors, rtol=1e-10)
