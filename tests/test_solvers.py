import numpy as np
import pytest
from qp_problems import random_pd

import tamso
import tamso._tamso_native as native
from tamso.solvers import solve_nonneg_qp_batch


def test_the_package_exports_the_batch_solver():
    assert tamso.solve_nonneg_qp_batch is solve_nonneg_qp_batch
    assert "Parameters" in solve_nonneg_qp_batch.__doc__


def test_a_batch_is_passed_to_the_native_function_unchanged(rng):
    H, C = random_pd(rng, 7, 30)
    args = (H, C, 1e-6, 50, 1e-8)
    assert solve_nonneg_qp_batch(*args).tobytes() == native.batched_solve_nonneg_qp(*args).tobytes()
    assert solve_nonneg_qp_batch(H=H, C=C, tol=0.5).tobytes() == (
        native.batched_solve_nonneg_qp(H, C, tol=0.5).tobytes()
    )


@pytest.mark.parametrize(
    "as_input",
    [np.asarray, lambda row: np.repeat(row, 2)[::2], lambda row: row.astype(np.float32), list],
    ids=["array", "strided-view", "float32", "list"],
)
def test_a_single_row_gives_a_single_solution(rng, as_input):
    H, C = random_pd(rng, 5, 1)
    row = as_input(C[0])
    x = solve_nonneg_qp_batch(H, row)
    assert x.shape == (5,) and x.dtype == np.float64
    expected = native.batched_solve_nonneg_qp(H, np.asarray(row, dtype=np.float64)[np.newaxis])
    assert x.tobytes() == expected.tobytes()


RAGGED = [[1.0], [1.0, 2.0]]


@pytest.mark.parametrize(
    "H, C, as_batch, error",
    [
        (np.ones((2, 3)), np.ones(2), np.ones((1, 2)), ValueError),
        (np.eye(2), np.ones(3), np.ones((1, 3)), ValueError),
        (np.eye(2), np.ones((1, 3)), np.ones((1, 3)), ValueError),
        (-np.eye(2), np.ones(2), np.ones((1, 2)), RuntimeError),
        (np.eye(2), RAGGED, RAGGED, TypeError),
        (np.eye(2), "ab", "ab", TypeError),
    ],
    ids=["bad-H", "row-of-wrong-length", "bad-C", "not-psd", "ragged-C", "string-C"],
)
def test_errors_are_the_native_functions(H, C, as_batch, error):
    with pytest.raises(error) as from_native:
        native.batched_solve_nonneg_qp(H, as_batch)
    with pytest.raises(error) as from_wrapper:
        solve_nonneg_qp_batch(H, C)

    # A TypeError ends with the arguments received, which the wrapper passes on in full.
    def message(error):
        return str(error.value).split("Invoked with")[0]

    assert message(from_wrapper) == message(from_native)
