"""Oracles for checking solutions of  min x'Hx - c'x  subject to  x >= 0.

Shared by the test suite, the benchmarks and the demo, so that all of them measure optimality
the same way and quote the same messages.
"""

import numpy as np
import numpy.typing as npt

#: The messages of the errors that the solvers raise for malformed input: those of both
#: native modules and the package's. The package's shape errors begin with the native text and
#: go on with the shapes received.
MESSAGES = {
    "H_SHAPE": "H must be a square 2D array",
    "C_SHAPE": "C must be (n_rows, K) matching H's K",
    "NOT_PSD": "batched_solve_nonneg_qp: H is not PSD even after jitter",
    "TOO_MANY_ROWS": "C has too many rows: n_rows must be less than 2**31",
    "K_TOO_LARGE": "H is too large: K must be less than 2**31",
    # The Gram-space method's own.
    "GRAM_NOT_PSD": "batched_solve_nonneg_qp_gram: H is not PSD even after jitter",
    "X0_SHAPE": "X0 must have the same shape as C",
    "JITTER_NAN": "jitter must not be NaN",
    "TOL_NAN": "tol must not be NaN",
    "MAX_ITER_NEGATIVE": "max_iter must not be negative",
    "SUM_TO_ONE_EMPTY": "sum_to_one needs at least one variable",
}


def shifted_matrix(
    H: npt.ArrayLike, jitter: float, *, relative_jitter: bool = False
) -> npt.NDArray[np.float64]:
    """The matrix that the solver factors: H's upper triangle mirrored, plus the jitter.

    The jitter is added to the diagonal as it is, or with ``relative_jitter`` in proportion to
    H's own diagonal (``H + jitter * diag(H)``).
    """
    H = np.asarray(H, dtype=np.float64)
    upper = np.triu(H)
    shift = jitter * (np.diag(H.diagonal()) if relative_jitter else np.eye(H.shape[0]))
    return upper + np.triu(H, 1).T + shift


def kkt_violation(
    H: npt.ArrayLike,
    C: npt.ArrayLike,
    X: npt.ArrayLike,
    jitter: float = 1e-10,
    *,
    tol: float = 0.0,
    relative_jitter: bool = False,
    per_entry: bool = False,
) -> npt.NDArray[np.float64]:
    """The worst violation of the optimality conditions in each row, relative to its scale.

    With g = 2 A x - c and A the shifted matrix, the natural residual min(a x_j, g_j), with a
    the curvature, is zero exactly when x_j >= 0, g_j >= 0 and x_j g_j = 0: a negative x_j, a
    negative g_j and an unbalanced pair all show in it, and an entry returned as 1e-17 instead
    of zero counts as little as it weighs. A NaN entry counts as infinite. A solver that frees
    a variable only when its dual value -g_j / 2 exceeds ``tol`` may leave g_j as low as
    -2 tol where x_j = 0; that much is not counted. Each residual is divided by the size of the
    terms that make up g: for the whole row a = 2 ||A|| and a max|x| + max|c|, or with
    ``per_entry`` a = 2 A_jj and each g_j's own |c_j| + 2 sum_k |A_jk x_k|, which no
    rescaling of single variables can hide.
    """
    A = shifted_matrix(H, jitter, relative_jitter=relative_jitter)
    c = np.atleast_2d(np.asarray(C, dtype=np.float64))
    x = np.atleast_2d(np.asarray(X, dtype=np.float64))
    G = 2.0 * x @ A.T - c
    curvature = 2.0 * (np.diag(A) if per_entry else np.linalg.norm(A, 2))
    residual = np.abs(np.minimum(curvature * x, G))
    at_zero = np.maximum(-G - 2.0 * abs(tol), 0.0)
    violation = np.where(x == 0.0, at_zero, residual)
    tiny = np.finfo(np.float64).tiny
    if per_entry:
        size = np.abs(c) + 2.0 * np.abs(x) @ np.abs(A).T
        with np.errstate(invalid="ignore"):
            violation = np.where(violation == 0.0, 0.0, violation / np.maximum(size, tiny))
        worst = violation.max(axis=1, initial=0.0)
    else:
        scale = 2.0 * np.linalg.norm(A, 2) * np.abs(x).max(axis=1, initial=0.0)
        scale += np.abs(c).max(axis=1, initial=0.0)
        worst = violation.max(axis=1, initial=0.0) / np.maximum(scale, tiny)
    result: npt.NDArray[np.float64] = np.where(np.isnan(x).any(axis=1), np.inf, worst)
    return result
