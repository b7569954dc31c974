import numpy as np
import pytest


def identity_problem(c):
    """H = I with no jitter: U = I and z = c / 2 exactly."""
    c = np.atleast_2d(np.asarray(c, dtype=np.float64))
    return np.eye(c.shape[1]), c


def positive_zeros(shape):
    return np.zeros(shape).tobytes()


@pytest.mark.parametrize("max_outer_iter", [0, -1, -(2**31)])
def test_no_outer_iteration_returns_zeros_without_reading_the_row(solve, max_outer_iter):
    C = np.array([[1.0, 2.0], [np.nan, np.inf]])
    X = solve(np.eye(2), C, max_outer_iter=max_outer_iter)
    assert X.tobytes() == positive_zeros((2, 2))


@pytest.mark.parametrize(
    "c, tol",
    [([-1.0, -2.0, 0.0], 1e-10), ([1.0, 2.0, 3.0], 10.0), ([1.0, 2.0, 3.0], np.nan)],
    ids=["no-positive-dual", "all-below-tol", "tol-nan"],
)
def test_no_dual_value_above_tol_returns_zeros(solve, c, tol):
    H, C = identity_problem(c)
    assert solve(H, C, jitter=0.0, tol=tol).tobytes() == positive_zeros(C.shape)


@pytest.mark.parametrize(
    "c, expected",
    [([2.0, 2.0, 1.0], [1.0, 0.0, 0.0]), ([1.0, 2.0, 2.0], [0.0, 1.0, 0.0])],
    ids=["tie-first-two", "tie-last-two"],
)
def test_lowest_index_enters_among_equal_largest_duals(solve, c, expected):
    # One outer iteration frees exactly the entering variable.
    H, C = identity_problem(c)
    np.testing.assert_array_equal(solve(H, C, jitter=0.0, max_outer_iter=1), [expected])


@pytest.mark.parametrize("max_outer_iter", [1, 2, 7])
def test_negative_tol_lets_a_negative_dual_enter_and_be_clamped_out(solve, max_outer_iter):
    # U = (1), z = (-1), tol = -5: every outer iteration frees the variable, steps by 0 and
    # clamps it out again.
    X = solve(
        np.array([[1.0]]), np.array([[-2.0]]), jitter=0.0, tol=-5.0, max_outer_iter=max_outer_iter
    )
    assert X.tobytes() == positive_zeros((1, 1))


@pytest.mark.parametrize(
    "u, z, tol, expected",
    [
        (3.0, 1.0, 1e-10, 1.0 / 3.0),
        (0.5, 4.0, 1e-10, 8.0),
        (3.0, -1.0, 1e-10, 0.0),
        (2.0, 1.5, 3.0, 0.0),  # u * z equals tol: strictly above is required
        (2.0, 1.5, 2.9, 0.75),
        (3.0, 1.0, -1.0, 1.0 / 3.0),
    ],
)
def test_one_variable_is_z_over_u_exactly_when_u_z_exceeds_tol(solve, u, z, tol, expected):
    X = solve(np.array([[u * u]]), np.array([[2.0 * u * z]]), jitter=0.0, tol=tol)
    np.testing.assert_allclose(X, [[expected]], rtol=1e-15)


@pytest.mark.parametrize("scale", [1.0, 100.0])
@pytest.mark.parametrize("max_outer_iter, odd", [(1, True), (3, True), (2, False), (200, False)])
def test_solution_below_the_clamp_level_empties_the_passive_set(solve, scale, max_outer_iter, odd):
    # Odd outer iterations free variable 0 (x ~ 4e-16 * scale); even ones free variable 1, step,
    # and every passive value, now at most ~5e-14 * scale, is clamped to zero.
    U = np.array([[2000.0, 1500.0], [0.0, 500.0]])
    z = np.array([8e-13, 4e-13]) * scale
    X = solve(U.T @ U, [2.0 * U.T @ z], jitter=0.0, max_outer_iter=max_outer_iter)
    expected = [[4e-16 * scale, 0.0]] if odd else [[0.0, 0.0]]
    np.testing.assert_allclose(X, expected, rtol=1e-6, atol=0.0)


def test_a_zero_row_gives_positive_zeros(solve, rng):
    H = np.eye(4) + 0.1
    C = rng.standard_normal((3, 4))
    C[1] = 0.0
    assert solve(H, C)[1].tobytes() == positive_zeros(4)


def test_non_finite_rows_stay_in_their_row(solve, rng):
    H = np.eye(4) * 2.0 + 0.3
    C = rng.standard_normal((6, 4))
    C[1, 2] = np.nan
    C[3, 0] = np.inf
    C[4, :] = -np.inf
    X = solve(H, C)
    assert not (X < 0).any()
    clean = [0, 2, 5]
    assert X[clean].tobytes() == solve(H, C[clean]).tobytes()
