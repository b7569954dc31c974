"""Residual norms in any units float64 holds.

``sqrt(r'r)`` overflows for entries of r above about 1e154, and below about 1e-146 (where r'r
is under tiny / eps) its squares lose digits to gradual underflow, although the norm itself is
a number like any other. Rows whose norm came out so are computed again from x / t and b / t,
for a power of two t near the larger of |b| and |A| |x|: that is r / t exactly, whose squares
stay in range. Each row's t depends on that row alone, so a row gets the same bits wherever it
lies, as the products give them.
"""

from collections.abc import Callable
from typing import Any

import numpy as np

from tamso._gram_products import Matrix
from tamso._least_squares_design import power_of_two

_FLOAT64 = np.finfo(np.float64)
#: Below this a norm's squares summed to under tiny / eps.
_SMALLEST_EXACT_NORM = float(np.sqrt(_FLOAT64.tiny / _FLOAT64.eps))
#: An exponent below any that a float64's power of two in range can have.
_NO_EXPONENT = -1100
#: Rows computed again at once: their float64 copies stay small beside B.
_ROWS_AT_ONCE = 8192


def norms_in_range(
    norms: Matrix,
    X: Any,
    A: Matrix,
    B: Any,
    norms_of: Callable[[Matrix, Matrix], Matrix],
) -> Matrix:
    """``norms`` of the residuals ``A x - b`` of the rows of X and B, with those that left
    float64's range (an inf, or a tiny norm) replaced by ``t * norms_of(X_rows / t, B_rows /
    t)``; NaN stays NaN."""
    redo = np.flatnonzero((norms < _SMALLEST_EXACT_NORM) | np.isinf(norms))
    for start in range(0, redo.size, _ROWS_AT_ONCE):
        rows = redo[start : start + _ROWS_AT_ONCE]
        X_rows = np.asarray(X[rows], dtype=np.float64)
        B_rows = np.asarray(B[rows], dtype=np.float64)
        t = _row_units(X_rows, A, B_rows)[:, np.newaxis]
        norms[rows] = t[:, 0] * norms_of(X_rows / t, B_rows / t)
    return norms


def _row_units(X: Matrix, A: Matrix, B: Matrix) -> Matrix:
    """A power of two per row near the larger of max |b| and max |x| max |A|, the sizes of
    the residual's two terms (the exponents added, so that the product cannot overflow)."""
    b_exponent = _exponent(np.abs(B).max(axis=1, initial=0.0))
    fit_exponent = _exponent(np.abs(X).max(axis=1, initial=0.0)) + _exponent(
        np.abs(A).max(initial=0.0)
    )
    return power_of_two(np.maximum(b_exponent, fit_exponent))  # type: ignore[no-any-return]


def _exponent(largest: Any) -> Any:
    # largest = f 2^e, f in [1/2, 1); a zero (or an inf, whose row stays inf) weighs nothing.
    mantissa, exponent = np.frexp(largest)
    return np.where(np.isfinite(mantissa) & (mantissa > 0), exponent, _NO_EXPONENT)
