import math

import numpy as np
import pytest

import tamso
import tamso._methods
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


@pytest.mark.parametrize(
    "H, C, as_batch, error, received",
    [
        (np.ones((2, 3)), np.ones(2), np.ones((1, 2)), ValueError, "got shape (2, 3)"),
        (
            np.eye(2),
            np.ones(3),
            np.ones((1, 3)),
            ValueError,
            "got C of shape (3,) and H of shape (2, 2)",
        ),
        (
            np.eye(2),
            np.ones((1, 3)),
            np.ones((1, 3)),
            ValueError,
            "got C of shape (1, 3) and H of shape (2, 2)",
        ),
        (-np.eye(2), np.ones(2), np.ones((1, 2)), RuntimeError, None),
    ],
    ids=["bad-H", "row-of-wrong-length", "bad-C", "not-psd"],
)
def test_errors_are_the_native_functions_with_what_was_received(H, C, as_batch, error, received):
    with pytest.raises(error) as from_native:
        native.batched_solve_nonneg_qp(H, as_batch)
    with pytest.raises(error) as from_wrapper:
        solve_nonneg_qp_batch(H, C)
    expected = str(from_native.value)
    if received is not None:
        expected = f"{expected}: {received}"
    assert str(from_wrapper.value) == expected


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
def test_a_default_call_gives_the_bits_of_the_native_functions_default_call(rng, K):
    # From K = 67 the package's default cap, max(200, 3 K), is above the native default of
    # 200; the rows that 200 lets finish end the same.
    H, C = random_pd(rng, K, 20)
    expected = native.batched_solve_nonneg_qp(H, C)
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

    def spy(H_in, C_in, *args, **kwargs):
        seen.append((H_in, C_in))
        return native.batched_solve_nonneg_qp(H_in, C_in, *args, **kwargs)

    monkeypatch.setattr(tamso._methods, "batched_solve_nonneg_qp", spy)
    solve_nonneg_qp_batch(H, C)
    H_in, C_in = seen[0]
    assert H_in is H
    assert C_in.ctypes.data == C.ctypes.data and C_in.shape == C.shape


def test_the_docstring_examples_give_what_they_show():
    import doctest

    assert doctest.testmod(tamso.solvers).failed == 0


STACK_CALLS = {
    "factor_qr": {},
    "gram_updates": {"method": "gram_updates", "return_info": True},
    "gram_updates-warm": {"method": "gram_updates", "return_info": True, "X0": True},
    "sum_to_one": {"method": "gram_updates", "return_info": True, "sum_to_one": True},
}


@pytest.mark.parametrize("stack", [(), (3,), (2, 5), (4, 1, 3), (0, 2)], ids=str)
@pytest.mark.parametrize("name", list(STACK_CALLS))
def test_a_stack_of_rows_gives_the_stack_of_their_solutions(rng, name, stack):
    K = 6
    H, C = random_pd(rng, K, math.prod(stack))
    keywords = dict(STACK_CALLS[name])
    X0 = np.abs(rng.standard_normal(C.shape)) if keywords.pop("X0", False) else None
    expected = solve_nonneg_qp_batch(H, C, X0=X0, **keywords)
    # Column-major, so that the stack is converted before its rows are read.
    C_stack = np.asfortranarray(C.reshape(*stack, K))
    X0_stack = None if X0 is None else X0.reshape(*stack, K)
    result = solve_nonneg_qp_batch(H, C_stack, X0=X0_stack, **keywords)
    X, info = result if keywords.get("return_info") else (result, None)
    X_rows = expected[0] if info is not None else expected
    assert X.shape == (*stack, K)
    assert X.tobytes() == X_rows.tobytes()
    if info is not None:
        for part, rows_part in zip(info[:3], expected[1][:3], strict=True):
            assert np.shape(part) == stack
            assert np.asarray(part).tobytes() == rows_part.tobytes()
        assert info.ridge == expected[1].ridge
