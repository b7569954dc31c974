"""Seeded problems  min x'Hx - c'x  subject to  x >= 0, and oracles for checking their
solutions.

Shared by the test suite, the benchmarks and the demo, so that all of them solve the same
problems, measure optimality and memory the same way and quote the same messages. Every
generator takes a NumPy Generator first and draws from it in a fixed order: the same seed gives
the same arrays.
"""

import pathlib

import numpy as np
import numpy.typing as npt

from tamso._arguments import MESSAGES as _PACKAGE_MESSAGES
from tamso._methods import DEFAULT_JITTER
from tamso._tamso_gram import MESSAGES as _NATIVE_MESSAGES

#: The messages of the errors that the solvers raise for malformed input, as the native modules
#: and the package raise them: those of both native modules (NOT_PSD for factor_qr, the rest
#: shared or the Gram-space method's own) and the package's for the values it refuses. The
#: package's shape errors begin with the native text and go on with the shapes received.
#: FORKED_DURING_CALL is a Gram-space call's in a process that was forked inside it.
MESSAGES = {**_NATIVE_MESSAGES, **_PACKAGE_MESSAGES}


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
    shifted: npt.NDArray[np.float64] = upper + np.triu(H, 1).T + shift
    return shifted


def kkt_violation(
    H: npt.ArrayLike,
    C: npt.ArrayLike,
    X: npt.ArrayLike,
    jitter: float = DEFAULT_JITTER,
    *,
    tol: float = 0.0,
    clamp: float = 0.0,
    relative_jitter: bool = False,
    per_entry: bool = False,
) -> npt.NDArray[np.float64]:
    """The worst violation of the optimality conditions in each row, relative to its scale.

    With g = 2 A x - c and A the shifted matrix, the natural residual min(a x_j, g_j), with a
    the curvature, is zero exactly when x_j >= 0, g_j >= 0 and x_j g_j = 0: a negative x_j, a
    negative g_j and an unbalanced pair all show in it, and an entry returned as 1e-17 instead
    of zero counts as little as it weighs. A NaN entry counts as infinite. A solver that frees
    a variable only when its dual value -g_j / 2 exceeds ``tol`` may leave g_j as low as
    -2 tol where x_j = 0; that much is not counted. A solver that sets values at or below
    ``clamp`` to zero moves each g_j by up to 2 clamp sum_k |A_jk| from an optimum's; that much
    is not counted either. Each residual is divided by the size of the terms that make up g:
    for the whole row a = 2 ||A|| and a max|x| + max|c|, or with ``per_entry`` a = 2 A_jj and
    each g_j's own |c_j| + 2 sum_k |A_jk x_k|, which no rescaling of single variables can hide.
    """
    A = shifted_matrix(H, jitter, relative_jitter=relative_jitter)
    c = np.atleast_2d(np.asarray(C, dtype=np.float64))
    x = np.atleast_2d(np.asarray(X, dtype=np.float64))
    G = 2.0 * (x @ A.T) - c
    curvature = 2.0 * (np.diag(A) if per_entry else np.linalg.norm(A, 2))
    clamped = 2.0 * abs(clamp) * np.abs(A).sum(axis=1)
    residual = np.maximum(np.abs(np.minimum(curvature * x, G)) - clamped, 0.0)
    at_zero = np.maximum(-G - 2.0 * abs(tol) - clamped, 0.0)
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


def random_pd(
    rng: np.random.Generator, K: int, n_rows: int
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Well-conditioned H (eigenvalues >= 0.1) and right-hand sides of mixed sign."""
    M = rng.standard_normal((K + 5, K))
    H = M.T @ M / K + 0.1 * np.eye(K)
    C = rng.standard_normal((n_rows, K)) * 3.0
    return H, C


def rank_deficient(
    rng: np.random.Generator, K: int, n_rows: int, rank: int
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """H = M'M of the given rank, C = 2 M'y: each row is a least-squares fit of y by M x."""
    M = rng.standard_normal((rank, K))
    Y = rng.standard_normal((n_rows, rank))
    return M.T @ M, 2.0 * (Y @ M)


def unmixing(
    rng: np.random.Generator, K: int, n_rows: int, n_bands: int | None = None
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """An NMF coefficient step: non-negative sources W (n_bands x K, 3K bands by default),
    sparse non-negative abundances A, noisy mixtures Y = A W' + noise; H = W'W, C = 2 Y W."""
    n_bands = 3 * K if n_bands is None else n_bands
    W = rng.random((n_bands, K))
    A = rng.random((n_rows, K)) * (rng.random((n_rows, K)) < 0.3)
    Y = A @ W.T + 0.01 * rng.standard_normal((n_rows, n_bands))
    return W.T @ W, 2.0 * (Y @ W)


def rank_deficient_sources(
    rng: np.random.Generator, K: int, rank: int, n_bands: int
) -> npt.NDArray[np.float64]:
    """Non-negative sources of the given rank: an (n_bands x K) product of two non-negative
    factors."""
    W: npt.NDArray[np.float64] = rng.random((n_bands, rank)) @ rng.random((rank, K)) / rank
    return W


def mixtures(
    rng: np.random.Generator,
    W: npt.NDArray[np.float64],
    n_rows: int,
    zero_share: float = 0.3,
    noise: float = 0.01,
) -> npt.NDArray[np.float64]:
    """Noisy mixtures Y = A W' + noise of non-negative abundances A with about `zero_share` of
    their entries zero."""
    K = W.shape[1]
    A = rng.random((n_rows, K)) * (rng.random((n_rows, K)) >= zero_share)
    Y: npt.NDArray[np.float64] = A @ W.T + noise * rng.standard_normal((n_rows, W.shape[0]))
    return Y


def nearly_rank_deficient_unmixing(
    rng: np.random.Generator, K: int, n_rows: int
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Sources of rank K / 2 plus 1% of independent noise (scaled H's condition 1e5 to 1e7 for K
    from 20 to 200), abundances with about 30% of their entries zero, noisy mixtures: a fit
    that is not exact, by variables that are nearly dependent."""
    W = rank_deficient_sources(rng, K, max(1, K // 2), 3 * K) + 0.01 * rng.random((3 * K, K))
    Y = mixtures(rng, W, n_rows)
    return W.T @ W, 2.0 * (Y @ W)


def ill_conditioned(
    rng: np.random.Generator, K: int, n_rows: int, condition: float
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Eigenvalues from 1 down to 1 / condition, evenly in the logarithm."""
    Q, _ = np.linalg.qr(rng.standard_normal((K, K)))
    H = (Q * np.logspace(0, -np.log10(condition), K)) @ Q.T
    return (H + H.T) / 2, rng.standard_normal((n_rows, K))


def degenerate(
    rng: np.random.Generator, H: npt.NDArray[np.float64], n_rows: int
) -> npt.NDArray[np.float64]:
    """Right-hand sides whose optima have zero entries with a zero gradient: c = 2 H x_true for
    an x_true with zeros."""
    X_true = rng.random((n_rows, len(H))) * (rng.random((n_rows, len(H))) < 0.5)
    result: npt.NDArray[np.float64] = 2.0 * (X_true @ H)
    return result


def duplicated_columns(
    rng: np.random.Generator, K: int, n_rows: int
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Data with each column twice: H has equal rows and columns, optima are not unique."""
    M = rng.random((2 * K, K // 2))
    M = np.hstack([M, M])
    return M.T @ M, 2.0 * rng.random((n_rows, 2 * K)) @ M


def least_squares_form(
    H: npt.ArrayLike, C: npt.ArrayLike, jitter: float = DEFAULT_JITTER
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The same problems as least squares: the Cholesky factor U of the shifted matrix and the
    rows z with  x'(H + jitter I)x - c'x = ||U x - z||^2 - ||z||^2, for NNLS solvers such as
    SciPy's. Needs SciPy."""
    # SciPy ships no type information of its own.
    from scipy.linalg import cholesky, solve_triangular  # type: ignore[import-untyped, unused-ignore]

    U = cholesky(shifted_matrix(H, jitter), lower=False)
    Z = solve_triangular(U.T, np.asarray(C, dtype=np.float64).T / 2.0, lower=True).T
    return U, np.ascontiguousarray(Z)


def status_bytes(field: str) -> int:
    """A size field of this process's /proc/self/status (VmRSS, VmHWM, VmSize, ...), in bytes:
    its memory as Linux accounts it, C++ allocations included, which tracemalloc cannot see."""
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise RuntimeError(f"/proc/self/status has no {field}")
