import re

import numpy as np
import pytest

from tamso.testing import MESSAGES

H_SHAPE, C_SHAPE, NOT_PSD = MESSAGES["H_SHAPE"], MESSAGES["C_SHAPE"], MESSAGES["NOT_PSD"]


def exactly(message):
    return f"^{re.escape(message)}$"


@pytest.mark.parametrize(
    "H",
    [2.0, np.ones(3), np.ones((2, 3)), np.ones((2, 2, 2)), np.ones((0, 1))],
    ids=["scalar", "vector", "2x3", "2x2x2", "0x1"],
)
def test_H_must_be_square_and_two_dimensional(solve, H):
    with pytest.raises(ValueError, match=exactly(H_SHAPE)):
        solve(H, np.ones((1, 2)))
    # C is malformed too; H is checked first.
    with pytest.raises(ValueError, match=exactly(H_SHAPE)):
        solve(H, np.ones((2, 2, 2)))


@pytest.mark.parametrize(
    "K, C",
    [
        (3, np.ones(3)),
        (3, np.ones((4, 4))),
        (3, np.ones((4, 2))),
        (3, np.ones((1, 3, 1))),
        (3, 1.0),
        (0, np.ones((2, 1))),
        (0, np.ones(0)),
    ],
    ids=["1-D row", "K+1 columns", "K-1 columns", "3-D", "scalar", "K=0, 1 column", "K=0, 1-D"],
)
def test_C_must_have_K_columns(solve, K, C):
    with pytest.raises(ValueError, match=exactly(C_SHAPE)):
        solve(np.eye(K), C)


@pytest.mark.parametrize(
    "H, jitter",
    [
        (np.zeros((2, 2)), 0.0),
        (np.diag([1.0, -1.0]), 1e-10),
        (np.array([[1.0, 2.0], [2.0, 1.0]]), 0.5),  # eigenvalues 3 and -1
        (np.eye(3), -1.5),
        (np.eye(2), -np.inf),
    ],
    ids=["zero", "indefinite", "eigenvalue -1", "jitter below -lambda_min", "jitter -inf"],
)
def test_not_positive_definite_after_the_shift(solve, H, jitter):
    with pytest.raises(RuntimeError, match=exactly(NOT_PSD)):
        solve(H, np.ones((1, len(H))), jitter=jitter)
    # The factorisation runs before C is examined.
    with pytest.raises(RuntimeError, match=exactly(NOT_PSD)):
        solve(H, np.ones((1, len(H) + 1)), jitter=jitter)


@pytest.mark.parametrize("n_rows, K", [(0, 3), (4, 0), (0, 0), (1, 1), (5, 3)])
def test_output_is_a_fresh_c_contiguous_float64_array(solve, n_rows, K):
    H = np.eye(K)
    C = np.ones((n_rows, K))
    X = solve(H, C, jitter=0.0)
    assert X.shape == (n_rows, K)
    assert X.dtype == np.float64
    if X.size:  # NumPy reports zero strides for an empty array
        assert X.strides == (8 * K, 8)
    assert X.flags.c_contiguous and X.flags.owndata and X.flags.writeable
    assert X.base is None
    assert not np.shares_memory(X, C) and not np.shares_memory(X, H)
    np.testing.assert_array_equal(X, np.full((n_rows, K), 0.5))


def test_output_never_aliases_a_conforming_C(solve):
    # C already has the output's type and layout; the result must still be a new array.
    C = np.array([[1.0, 2.0], [3.0, 4.0]])
    before = C.copy()
    X = solve(np.eye(2), C, jitter=0.0)
    assert not np.shares_memory(X, C)
    np.testing.assert_array_equal(C, before)
    np.testing.assert_array_equal(X, C / 2.0)
