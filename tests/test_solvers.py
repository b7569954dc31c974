import numpy as np
import pytest

import tamso
import tamso._tamso_native as native
import tamso.solvers
from tamso.solvers import solve_nonneg_qp_batch
from tamso.testing import kkt_violation, random_pd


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


@pytest.mark.parametrize("K", [201, 250])
def test_the_default_cap_lets_every_k_reach_its_optimum(rng, K):
    # Every outer iteration frees one variable: 200 of them cannot free 201.
    x = solve_nonneg_qp_batch(np.eye(K), np.ones(K))
    np.testing.assert_allclose(x, 0.5, rtol=1e-9)
    H, _ = random_pd(rng, K, 0)
    X_true = 0.5 + rng.random((3, K))  # an optimum with every entry positive
    C = 2.0 * X_true @ H
    X = solve_nonneg_qp_batch(H, C)
    np.testing.assert_allclose(X, X_true, rtol=1e-7)
    assert kkt_violation(H, C, X, tol=1e-10).max() <= 1e-9


@pytest.mark.parametrize("K", [5, 66, 67, 130, 200])
def test_the_default_cap_gives_the_bits_of_200_up_to_k_200(rng, K):
    H, C = random_pd(rng, K, 20)
    expected = native.batched_solve_nonneg_qp(H, C, max_outer_iter=200)
    assert solve_nonneg_qp_batch(H, C).tobytes() == expected.tobytes()


@pytest.mark.parametrize("value", [float("nan"), np.float32("nan"), np.float64("nan")])
@pytest.mark.parametrize("name", ["jitter", "tol"])
def test_a_nan_tolerance_is_refused_by_name(name, value):
    H, c = np.array([[2.0, 0.5], [0.5, 1.0]]), np.array([4.0, 1.0])
    with pytest.raises(ValueError, match=f"^{name} must not be NaN$"):
        solve_nonneg_qp_batch(H, c, **{name: value})


@pytest.mark.parametrize(
    "H, C, message",
    [
        (np.eye(2), np.ma.array([4.0, 1e6], mask=[0, 1]), "C is a masked array"),
        (np.ma.array(np.eye(2), mask=np.eye(2) == 0), np.ones(2), "H is a masked array"),
        (np.eye(2), np.array([4.0, 1.0j]), "C is complex"),
        (np.eye(2), [[4.0, 1.0j]], "C is complex"),
        (np.eye(2) + 0j, np.ones(2), "H is complex"),
    ],
    ids=["masked-C", "masked-H", "complex-C", "complex-list-C", "complex-H"],
)
def test_inputs_whose_meaning_conversion_would_lose_are_refused(H, C, message):
    with pytest.raises(TypeError, match=f"^{message}"):
        solve_nonneg_qp_batch(H, C)


def test_a_conforming_batch_reaches_the_native_call_without_a_copy(monkeypatch, rng):
    H, C = random_pd(rng, 4, 10)
    seen = []

    def spy(H_in, C_in, *args):
        seen.append((H_in, C_in))
        return native.batched_solve_nonneg_qp(H_in, C_in, *args)

    monkeypatch.setattr(tamso.solvers, "batched_solve_nonneg_qp", spy)
    solve_nonneg_qp_batch(H, C)
    assert seen[0][0] is H and seen[0][1] is C


def test_the_docstring_examples_give_what_they_show():
    import doctest

    assert doctest.testmod(tamso.solvers).failed == 0
