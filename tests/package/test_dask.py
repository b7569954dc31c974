import pickle
import re
import subprocess
import sys

import dask
import dask.array as da
import numpy as np
import pytest
from distributed import wait

from tamso.solvers import solve_nonneg_qp_batch
from tamso.testing import MESSAGES, random_pd, unmixing


@pytest.mark.parametrize(
    "chunks", [(37, 3), (200, -1), (1, -1)], ids=["column-chunks", "one-block", "row-blocks"]
)
def test_a_dask_batch_computes_to_the_bits_of_the_in_memory_call(client, rng, chunks):
    H, C = unmixing(rng, 12, 200)
    lazy = da.from_array(C, chunks=chunks)
    X = solve_nonneg_qp_batch(H, lazy)
    assert isinstance(X, da.Array)
    assert X.chunks == (lazy.chunks[0], (12,))
    assert X.dtype == np.float64
    assert client.compute(X).result().tobytes() == solve_nonneg_qp_batch(H, C).tobytes()


def test_blocks_are_solved_on_several_workers(client, rng):
    H, C = random_pd(rng, 8, 400)
    X = solve_nonneg_qp_batch(H, da.from_array(C, chunks=(25, -1))).persist()
    try:
        wait(X)
        holders = {worker for workers in client.who_has(X).values() for worker in workers}
        assert len(holders) == 2
        np.testing.assert_array_equal(X.compute(), solve_nonneg_qp_batch(H, C))
    finally:
        del X


def test_h_is_one_task_of_the_graph_not_a_copy_per_block(rng):
    H, C = random_pd(rng, 150, 40)
    X = solve_nonneg_qp_batch(H, da.from_array(C, chunks=(2, -1)))
    assert X.numblocks[0] == 20
    graph_bytes = len(pickle.dumps(dict(X.__dask_graph__())))
    assert graph_bytes < C.nbytes + 2 * H.nbytes


def test_a_single_dask_row_gives_a_single_solution(client, rng):
    H, C = random_pd(rng, 6, 1)
    x = solve_nonneg_qp_batch(H, da.from_array(C[0]))
    assert x.shape == (6,)
    assert client.compute(x).result().tobytes() == solve_nonneg_qp_batch(H, C)[0].tobytes()


@pytest.mark.parametrize(
    "H, C, error, message",
    [
        (np.ones((2, 3)), np.ones((4, 3)), ValueError, f"{MESSAGES['H_SHAPE']}: got shape (2, 3)"),
        (
            np.eye(3),
            np.ones((4, 2)),
            ValueError,
            f"{MESSAGES['C_SHAPE']}: got C of shape (4, 2) and H of shape (3, 3)",
        ),
        (-np.eye(3), np.ones((4, 3)), RuntimeError, MESSAGES["NOT_PSD"]),
    ],
    ids=["H-not-square", "C-columns", "H-not-PSD"],
)
def test_errors_are_raised_when_the_graph_is_built(H, C, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        solve_nonneg_qp_batch(H, da.from_array(C, chunks=2))


def test_a_stack_of_more_than_two_dimensions_is_refused_clearly():
    message = f"{MESSAGES['C_SHAPE']}: got C of shape (2, 4, 3) and H of shape (3, 3)"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}; a Dask C has one or two"):
        solve_nonneg_qp_batch(np.eye(3), da.ones((2, 4, 3), chunks=2))


def test_importing_and_using_tamso_does_not_import_dask():
    code = (
        "import sys, numpy as np, tamso\n"
        "tamso.solve_nonneg_qp_batch(np.eye(2), np.ones((3, 2)))\n"
        "print(sorted(m for m in sys.modules if m.split('.')[0] in ('dask', 'distributed')))\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True
    )
    assert result.stdout.strip() == "[]"


def test_a_batch_of_unknown_row_count_is_solved(client, rng):
    H, C = random_pd(rng, 5, 120)
    lazy = da.from_array(C, chunks=(25, -1))
    keep = C[:, 0] > 0
    X = solve_nonneg_qp_batch(H, lazy[lazy[:, 0] > 0])
    assert np.isnan(X.shape[0])
    assert client.compute(X).result().tobytes() == solve_nonneg_qp_batch(H, C[keep]).tobytes()


def _unknown_length_row(rng):
    row = da.from_array(rng.random(40), chunks=10)
    return row[row > 0.5]


def _unknown_columns(rng):
    C = da.from_array(rng.random((6, 40)), chunks=(3, 10))
    return C[:, C[0] > -1.0]


@pytest.mark.parametrize("make", [_unknown_length_row, _unknown_columns], ids=["1-D", "columns"])
def test_an_unknown_column_count_is_refused_before_any_work(rng, make):
    C = make(rng)
    with (
        dask.config.set(scheduler=_fails_if_used),
        pytest.raises(ValueError, match=r"^C has an unknown number of columns"),
    ):
        solve_nonneg_qp_batch(np.eye(3), C)


def _fails_if_used(*args, **kwargs):
    raise AssertionError("the graph was computed")


@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
def test_the_gram_method_computes_to_the_bits_of_the_in_memory_call(client, rng, warm):
    H, C = unmixing(rng, 10, 150)
    X0 = np.abs(rng.standard_normal(C.shape)) if warm else None
    expected, info = solve_nonneg_qp_batch(H, C, method="gram_updates", X0=X0, return_info=True)
    lazy_X0 = None if X0 is None else da.from_array(X0, chunks=(50, 5))
    X, lazy_info = solve_nonneg_qp_batch(
        H, da.from_array(C, chunks=(40, -1)), method="gram_updates", X0=lazy_X0, return_info=True
    )
    assert X.chunks == ((40, 40, 40, 30), (10,))
    assert lazy_info.ridge == info.ridge
    X, iterations, status, path = client.compute([X, *lazy_info[:3]], sync=True)
    assert X.tobytes() == expected.tobytes()
    assert iterations.tobytes() == info.iterations.tobytes()
    assert status.tobytes() == info.status.tobytes()
    assert path.tobytes() == info.path.tobytes()


@pytest.mark.parametrize("warm", [False, True], ids=["cold", "warm"])
def test_the_sum_to_one_rows_compute_to_the_bits_of_the_in_memory_call(client, rng, warm):
    H, C = unmixing(rng, 10, 150)
    X0 = np.abs(rng.standard_normal(C.shape)) if warm else None
    call = {"method": "gram_updates", "return_info": True, "sum_to_one": True}
    expected, info = solve_nonneg_qp_batch(H, C, X0=X0, **call)
    lazy_X0 = None if X0 is None else da.from_array(X0, chunks=(50, 5))
    X, lazy_info = solve_nonneg_qp_batch(H, da.from_array(C, chunks=(40, -1)), X0=lazy_X0, **call)
    assert lazy_info.ridge == info.ridge
    X, iterations, status, path = client.compute([X, *lazy_info[:3]], sync=True)
    assert X.tobytes() == expected.tobytes()
    assert iterations.tobytes() == info.iterations.tobytes()
    assert status.tobytes() == info.status.tobytes()
    assert path.tobytes() == info.path.tobytes()
    # The constraint was applied, not dropped on the way.
    np.testing.assert_allclose(X.sum(axis=1), 1.0, rtol=0, atol=1e-14)
    one_row = solve_nonneg_qp_batch(H, da.from_array(C[7]), method="gram_updates", sum_to_one=True)
    assert client.compute(one_row).result().tobytes() == expected[7].tobytes()


def test_the_gram_methods_errors_are_raised_when_the_graph_is_built():
    with pytest.raises(RuntimeError, match=f"^{re.escape(MESSAGES['GRAM_NOT_PSD'])}$"):
        solve_nonneg_qp_batch(-np.eye(3), da.ones((4, 3), chunks=2), method="gram_updates")
    message = f"{MESSAGES['X0_SHAPE']}: got X0 of shape (3, 3) and C of shape (4, 3)"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        solve_nonneg_qp_batch(
            np.eye(3), da.ones((4, 3), chunks=2), method="gram_updates", X0=np.ones((3, 3))
        )
    with pytest.raises(ValueError, match=f"^{re.escape(MESSAGES['SUM_TO_ONE_EMPTY'])}$"):
        solve_nonneg_qp_batch(
            np.eye(0), da.ones((4, 0), chunks=2), method="gram_updates", sum_to_one=True
        )


def _kept(array, keep, chunks):
    return da.from_array(array, chunks=chunks)[da.from_array(keep, chunks=chunks[0])]


@pytest.mark.parametrize("sum_to_one", [False, True], ids=["plain", "sum-to-one"])
def test_a_warm_start_of_unknown_row_count_is_taken_with_its_batch(client, rng, sum_to_one):
    H, C = unmixing(rng, 7, 120)
    X0 = np.abs(rng.standard_normal(C.shape))
    keep = C[:, 0] > np.median(C[:, 0])
    call = {"method": "gram_updates", "return_info": True, "sum_to_one": sum_to_one}
    expected, info = solve_nonneg_qp_batch(H, C[keep], X0=X0[keep], **call)
    # X0 cut from an array of other column chunks: its rows still pair up with C's blocks.
    lazy_C, lazy_X0 = _kept(C, keep, (30, -1)), _kept(X0, keep, (30, 3))
    assert np.isnan(lazy_C.shape[0]) and np.isnan(lazy_X0.shape[0])
    X, lazy_info = solve_nonneg_qp_batch(H, lazy_C, X0=lazy_X0, **call)
    assert lazy_info.ridge == info.ridge
    X, iterations, status, path = client.compute([X, *lazy_info[:3]], sync=True)
    assert X.tobytes() == expected.tobytes()
    assert iterations.tobytes() == info.iterations.tobytes()
    assert status.tobytes() == info.status.tobytes()
    assert path.tobytes() == info.path.tobytes()


def test_a_warm_start_of_unknown_rows_that_do_not_match_fails_when_computed(rng):
    H, C = random_pd(rng, 4, 40)
    keep = C[:, 0] > 0
    other = keep.copy()
    other[3] = not other[3]  # one block has a row more or less
    X = solve_nonneg_qp_batch(
        H, _kept(C, keep, (10, -1)), X0=_kept(C, other, (10, -1)), method="gram_updates"
    )
    C_rows, X0_rows = keep[:10].sum(), other[:10].sum()
    message = f"{MESSAGES['X0_SHAPE']}: got X0 of shape ({X0_rows}, 4) and C of shape ({C_rows}, 4)"
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        X.compute(scheduler="sync")


@pytest.mark.parametrize(
    "X0_chunks, X0_keep, detail",
    [
        ((8, -1), True, "whose blocks along axis 0 cannot be paired (5 against 4)"),
        ((40, -1), False, "whose blocks along axis 0 cannot be paired (1 against 4)"),
    ],
    ids=["other-row-blocks", "in-memory-rows"],
)
def test_a_warm_start_whose_blocks_cannot_pair_with_cs_is_refused_at_once(
    rng, X0_chunks, X0_keep, detail
):
    H, C = random_pd(rng, 4, 40)
    keep = C[:, 0] > 0
    lazy_C = _kept(C, keep, (10, -1))
    X0 = _kept(C, keep, X0_chunks) if X0_keep else C[keep]
    pattern = f"^{re.escape(MESSAGES['X0_SHAPE'])}: .*{re.escape(detail)}"
    with dask.config.set(scheduler=_fails_if_used), pytest.raises(ValueError, match=pattern):
        solve_nonneg_qp_batch(H, lazy_C, X0=X0, method="gram_updates")
