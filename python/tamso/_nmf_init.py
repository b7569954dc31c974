"""Starting factors of an NMF: scikit-learn's random scaling and Boutsidis & Gallopoulos's
NNDSVD (Pattern Recognition 41, 2008) with its two zero-filling variants.

The NNDSVD functions take NumPy or Dask arrays for the tall factors (NumPy's functions
dispatch to Dask's), so that the in-memory and the Dask paths share them.
"""

from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from tamso._gram_products import one_blas_thread
from tamso._nmf_data import data_cross, data_times, is_sparse, smaller_gram

Matrix = npt.NDArray[np.float64]
INITS = ("random", "nndsvd", "nndsvda", "nndsvdar", "custom")


def random_factors(
    mean: float, n_samples: int, n_features: int, rank: int, rng: np.random.Generator
) -> tuple[Matrix, Matrix]:
    """scikit-learn's "random" start: |standard normal| scaled by sqrt(mean(Y) / rank), so that
    W H has Y's mean; H is drawn first, then W."""
    scale = np.sqrt(mean / rank)
    H = scale * np.abs(rng.standard_normal((rank, n_features)))
    W = scale * np.abs(rng.standard_normal((n_samples, rank)))
    return W, H


def leading_singular_triplets(Y: Any, rank: int) -> tuple[Matrix, Matrix, Matrix]:
    """U (n × rank), s (rank,) and V (m × rank) of Y's leading singular triplets, from the
    eigenvectors of the smaller of Y'Y and YY': one pass of products over Y, on the solver's
    threads, and an eigendecomposition of a matrix of Y's smaller size. A sparse Y's, whose
    Gram matrix may be dense and large, come from its products alone (ARPACK)."""
    if is_sparse(Y) and rank < min(Y.shape):
        return _sparse_singular_triplets(Y, rank)
    tall = Y.shape[0] >= Y.shape[1]
    gram = smaller_gram(Y)
    with one_blas_thread():
        values, vectors = np.linalg.eigh(gram)
    order = np.argsort(values)[::-1][:rank]
    s = np.sqrt(np.clip(values[order], 0.0, None))
    inverse = np.divide(1.0, s, out=np.zeros_like(s), where=s > 0)
    if tall:
        V = np.ascontiguousarray(vectors[:, order])
        U = data_times(Y, V) * inverse
    else:
        U = np.ascontiguousarray(vectors[:, order])
        V = data_cross(Y, U) * inverse
    return U, s, V


def _sparse_singular_triplets(Y: Any, rank: int) -> tuple[Matrix, Matrix, Matrix]:
    from scipy.sparse.linalg import svds  # type: ignore[import-untyped]

    # A fixed start vector: the same triplets, and so the same start, on every call.
    start = np.full(min(Y.shape), 1.0 / np.sqrt(min(Y.shape)))
    with one_blas_thread():
        U, s, Vt = svds(Y, k=rank, v0=start, solver="arpack")
    order = np.argsort(s)[::-1]
    return np.ascontiguousarray(U[:, order]), s[order], np.ascontiguousarray(Vt[order].T)


def _column_norms(A: Any) -> Any:
    return np.sqrt(np.sum(A * A, axis=0))


def nndsvd_factors(
    U: Any,
    s: Matrix,
    V: Matrix,
    materialise: Callable[..., tuple[Any, ...]] = lambda *found: found,
) -> tuple[Any, Matrix]:
    """NNDSVD's W (n × k) and H (k × m) from Y's leading singular triplets (U, s, V).

    The first pair is sqrt(s_1) |u_1| and sqrt(s_1) |v_1|. For every other pair the positive
    parts (u+, v+) and the negative parts (u-, v-) are compared by m± = ||u±|| ||v±||; the
    larger gives the column sqrt(s_j m) u / ||u|| and the row sqrt(s_j m) v / ||v||.
    ``materialise`` turns the column norms into NumPy arrays (dask.compute for a Dask U).
    """
    Up, Un = np.maximum(U, 0.0), np.maximum(-U, 0.0)
    Vp, Vn = np.maximum(V, 0.0), np.maximum(-V, 0.0)
    up, un = (np.asarray(norm) for norm in materialise(_column_norms(Up), _column_norms(Un)))
    vp, vn = _column_norms(Vp), _column_norms(Vn)
    positive = up * vp > un * vn
    u_norm, v_norm = np.where(positive, up, un), np.where(positive, vp, vn)
    scale = np.sqrt(s * u_norm * v_norm)
    w_scale = np.divide(scale, u_norm, out=np.zeros_like(scale), where=u_norm > 0)
    v_scale = np.divide(scale, v_norm, out=np.zeros_like(scale), where=v_norm > 0)
    first = np.arange(len(s)) == 0
    root = np.sqrt(s)
    W = np.where(first, np.abs(U) * root, np.where(positive, Up, Un) * w_scale)
    H = np.where(first, np.abs(V) * root, np.where(positive, Vp, Vn) * v_scale).T
    return W, np.ascontiguousarray(H)


def filled_with_mean(W: Any, H: Matrix, mean: float) -> tuple[Any, Matrix]:
    """NNDSVDa: the zeros of W and H replaced by the mean of Y."""
    return np.where(W == 0, mean, W), np.where(H == 0, mean, H)


def filled_at_random(
    W: Matrix, H: Matrix, mean: float, rng: np.random.Generator
) -> tuple[Matrix, Matrix]:
    """NNDSVDar: the zeros of W and H replaced by values uniform in [0, mean(Y) / 100]."""
    small = mean / 100.0
    W = np.where(W == 0, small * rng.random(W.shape), W)
    H = np.where(H == 0, small * rng.random(H.shape), H)
    return W, H


def initial_factors(
    Y: Any, rank: int, init: str, rng: np.random.Generator
) -> tuple[Matrix, Matrix]:
    """The starting factors of an in-memory Y (all inits but "custom")."""
    mean = float(Y.mean())
    if init == "random":
        return random_factors(mean, Y.shape[0], Y.shape[1], rank, rng)
    W, H = nndsvd_factors(*leading_singular_triplets(Y, rank))
    if init == "nndsvda":
        return filled_with_mean(W, H, mean)
    if init == "nndsvdar":
        return filled_at_random(W, H, mean, rng)
    return W, H
