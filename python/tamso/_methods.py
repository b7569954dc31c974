"""The methods of ``solve_nonneg_qp_batch``, what their rows report, and the one call that
solves a block of rows by a method: shared by the in-memory and the Dask path."""

import enum
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

from tamso._tamso_gram import (
    batched_solve_nonneg_qp_gram,
    batched_solve_nonneg_qp_gram_sum_to_one,
)
from tamso._tamso_native import batched_solve_nonneg_qp

#: The methods that ``solve_nonneg_qp_batch`` offers, the default first.
METHODS = ("factor_qr", "gram_updates")


class RowStatus(enum.IntEnum):
    """How a row of ``method="gram_updates"`` ended (``SolveInfo.status``). With
    ``sum_to_one``, a fallback's result is the second attempt's described there."""

    #: Solved by the Gram-space method and certified optimal.
    CONVERGED = 0
    #: The iteration cap was reached; the row holds the ``factor_qr`` method's result.
    CAP_FALLBACK = 1
    #: The final optimality check failed, or a variable that should have entered could not
    #: (its column numerically dependent on the free ones); the row holds the ``factor_qr``
    #: method's result.
    CHECK_FALLBACK = 2
    #: The row of ``C`` or ``X0`` holds a NaN or an infinity; the row of X is all NaN.
    NON_FINITE = 3
    #: A variable with a zero diagonal entry of H has a positive ``c_j``: the objective has
    #: no lower bound. That entry of X is +inf; the others are solved as usual. Never with
    #: ``sum_to_one``.
    UNBOUNDED = 4
    #: The optimum has entries beyond the largest float64 (H's diagonal tiny against ``c``):
    #: those entries of X are +inf; the others are solved as usual.
    OVERFLOW = 5


class SolveInfo[Rows](NamedTuple):
    """Per-row diagnostics of ``method="gram_updates"``, shaped like X without its last axis:
    NumPy arrays, or Dask arrays for a Dask ``C``."""

    #: Entering and leaving steps of the Gram-space method, its start included (int32).
    iterations: Rows
    #: A ``RowStatus`` value per row (int8).
    status: Rows


class Settings(NamedTuple):
    """How every block of rows of one call is solved: the method and its scalar arguments,
    checked, with the cap decided."""

    method: str
    jitter: Any
    max_outer_iter: Any
    tol: Any
    sum_to_one: bool


Rows = npt.NDArray[np.float64]
RowInfo = SolveInfo[npt.NDArray[np.integer]]


def solve_block(
    H: Rows, C: Rows, X0: Rows | None, settings: Settings
) -> tuple[Rows, RowInfo | None]:
    """X for the rows of C by the settings' method, and the rows' diagnostics where the method
    gives them (``gram_updates``); X0, a warm start, only for that method."""
    jitter, cap, tol = settings.jitter, settings.max_outer_iter, settings.tol
    if settings.method == "factor_qr":
        return batched_solve_nonneg_qp(H, C, jitter, cap, tol), None
    solve = (
        batched_solve_nonneg_qp_gram_sum_to_one
        if settings.sum_to_one
        else batched_solve_nonneg_qp_gram
    )
    X, iterations, status = solve(H, C, X0, jitter, cap, tol)
    return X, SolveInfo(iterations, status)
