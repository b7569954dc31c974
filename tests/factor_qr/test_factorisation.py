import numpy as np
import pytest

from tamso.testing import MESSAGES, random_pd

NOT_PSD = MESSAGES["NOT_PSD"]


def test_elements_below_the_diagonal_are_never_read(solve, rng):
    H, C = random_pd(rng, 8, 50)
    scrambled = H.copy()
    below = np.tril_indices(8, -1)
    for replacement in (rng.standard_normal(below[0].size) * 1e3, np.nan, -np.inf):
        scrambled[below] = replacement
        assert solve(scrambled, C).tobytes() == solve(H, C).tobytes()


def test_non_symmetric_H_is_read_as_its_upper_triangle(solve, rng):
    H = rng.standard_normal((5, 5)) + 5 * np.eye(5)
    symmetric = np.triu(H) + np.triu(H, 1).T
    C = rng.standard_normal((20, 5))
    assert solve(H, C).tobytes() == solve(symmetric, C).tobytes()


def test_zero_H_factors_with_the_default_jitter(solve):
    # U = 1e-5 I, so each positive c_j gives x_j = c_j / (2 * 1e-10).
    X = solve(np.zeros((3, 3)), np.array([[1.0, -1.0, 3.0]]))
    np.testing.assert_allclose(X, [[5e9, 0.0, 1.5e10]], rtol=1e-12)


def test_nan_in_the_read_triangle_spreads_instead_of_failing(solve):
    H = np.array([[2.0, np.nan], [0.0, 2.0]])
    X = solve(H, np.array([[1.0, 1.0], [-1.0, 3.0]]))
    assert X.shape == (2, 2)
    assert not (X < 0).any()


def test_non_positive_pivot_before_a_nan_still_fails(solve):
    H = np.array([[1.0, 0.0, np.nan], [0.0, -1.0, 0.0], [0.0, 0.0, 1.0]])
    with pytest.raises(RuntimeError, match=NOT_PSD):
        solve(H, np.ones((1, 3)))


@pytest.mark.parametrize("jitter", [np.inf, np.nan], ids=["+inf", "nan"])
def test_non_finite_jitter_factors_into_nan_and_frees_nothing(solve, jitter):
    # jitter * 0 is NaN off the diagonal; NaN dual values never let a variable enter.
    X = solve(np.eye(3), np.array([[1.0, 2.0, 3.0]]), jitter=jitter)
    assert X.tobytes() == np.zeros((1, 3)).tobytes()
