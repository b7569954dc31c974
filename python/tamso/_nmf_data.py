"""The products of the NMF's data Y with a factor: a dense Y's on the native helpers, a sparse
Y's (SciPy's CSR) on SciPy's sparse products, in time and memory in proportion to its
non-zeros; nothing here forms a dense copy of a sparse Y."""

from typing import Any

import numpy as np
import numpy.typing as npt

from tamso._gram_products import cross, inner, small, times

Matrix = npt.NDArray[np.float64]


def is_sparse(Y: object) -> bool:
    return type(Y).__module__.startswith("scipy.sparse")


def data_times(Y: Any, B: Matrix) -> Matrix:
    """Y @ B, for a small B."""
    if is_sparse(Y):
        return np.ascontiguousarray(Y @ B)
    result: Matrix = times(Y, B)
    return result


def data_cross(Y: Any, A: Matrix) -> Matrix:
    """Y.T @ A, for A of Y's many rows."""
    if is_sparse(Y):
        return np.ascontiguousarray(Y.T @ A)
    result: Matrix = cross(Y, A)
    return result


def row_step_products(Y: Any, F: Matrix) -> tuple[Matrix, Matrix]:
    """(F F', Y F') for the rows x_i minimising ||y_i - x_i F||² for every row y_i of Y, with F
    small (rank × columns of Y). ``solve_nonneg_qp_batch`` takes G = F F' and C = 2 Y F'."""
    return small(F, F.T), data_times(Y, F.T)


def column_step_products(Y: Any, A: Matrix) -> tuple[Matrix, Matrix]:
    """(A'A, Y'A) for the x_j minimising ||y_j - A x_j||² for every column y_j of Y, with A of
    Y's many rows. ``solve_nonneg_qp_batch`` takes G = A'A and C = 2 Y'A."""
    return cross(A, A), data_cross(Y, A)


def squared_norm(Y: Any) -> float:
    """||Y||_F²."""
    if is_sparse(Y):
        return float(inner(Y.data[np.newaxis], Y.data[np.newaxis])) if Y.nnz else 0.0
    return float(inner(Y, Y))


def residual_rows(Y: Any, rows: slice, W: Matrix, H: Matrix) -> Matrix:
    """The rows ``rows`` of Y - WH, dense."""
    block = Y[rows].toarray() if is_sparse(Y) else Y[rows]
    result: Matrix = block - times(W[rows], H)
    return result


def smaller_gram(Y: Any) -> Matrix:
    """Y'Y or YY', whichever is smaller, dense."""
    if is_sparse(Y):
        tall = Y.shape[0] >= Y.shape[1]
        gram = (Y.T @ Y) if tall else (Y @ Y.T)
        return np.asarray(gram.toarray())
    if Y.shape[0] >= Y.shape[1]:
        result: Matrix = cross(Y, Y)
        return result
    return small(Y, Y.T)


def scaled(Y: Any, exponent: int) -> Any:
    """Y times 2^exponent (a new matrix)."""
    if is_sparse(Y):
        out = Y.copy()
        out.data = np.ldexp(out.data, exponent)
        return out
    return np.ldexp(Y, exponent)
