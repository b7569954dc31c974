"""The methods of ``solve_nonneg_qp_batch``, what their rows report (``RowStatus`` and
``RowPath``, defined by the native module beside the values it writes), and the one call that
solves a block of rows by a method: shared by the in-memory and the Dask path."""

from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

from tamso._progress_bar import RowsProgressBar
from tamso._tamso_gram import (
    DEFAULT_JITTER,
    DEFAULT_MAX_OUTER_ITER,
    DEFAULT_TOL,
    RowPath,
    RowStatus,
    batched_solve_nonneg_qp_gram,
    batched_solve_nonneg_qp_gram_sum_to_one,
    needed_ridge,
)
from tamso._tamso_native import batched_solve_nonneg_qp

__all__ = [
    "DEFAULT_JITTER",
    "DEFAULT_MAX_OUTER_ITER",
    "DEFAULT_TOL",
    "METHODS",
    "Float64Array",
    "FloatArray",
    "RowPath",
    "RowStatus",
    "Settings",
    "SolveInfo",
    "needed_ridge",
    "solve_block",
]

# DEFAULT_JITTER, DEFAULT_TOL and DEFAULT_MAX_OUTER_ITER (the least cap of max_outer_iter=None)
# are the keyword defaults of every front door, for both methods: the native function's own,
# so that a default call keeps giving its bits. A call without a jitter takes the native
# function's DEFAULT_JITTER with factor_qr, and with gram_updates the relative ridge that H
# needs, which the native call given none chooses and needed_ridge tells beforehand.

#: The methods that ``solve_nonneg_qp_batch`` offers, the default first.
METHODS = ("factor_qr", "gram_updates")


class SolveInfo[Rows](NamedTuple):
    """Diagnostics of ``method="gram_updates"``: per row, shaped like X without its last axis
    (NumPy arrays, or Dask arrays for a Dask ``C``), and the call's ridge."""

    #: Entering and leaving steps of the Gram-space method, its start included (int32).
    iterations: Rows
    #: A ``RowStatus`` value per row (int8).
    status: Rows
    #: A ``RowPath`` value per row (int8): where its active set started.
    path: Rows
    #: The relative ridge the call added, the problem solved being
    #: ``x'(H + ridge * diag(H))x - c'x``: the ``jitter`` passed, or without one 0.0 where H
    #: is safely positive definite (the answer exact) and ``DEFAULT_JITTER`` where it is not.
    ridge: float

    def reshaped(self, shape: tuple[int, ...]) -> "SolveInfo[Any]":
        """The per-row diagnostics in ``shape`` (scalars for ``()``), the ridge as it is."""
        rows: tuple[Any, ...] = (self.iterations, self.status, self.path)
        iterations, status, path = (part.reshape(shape)[()] for part in rows)
        return SolveInfo(iterations, status, path, self.ridge)


class Settings(NamedTuple):
    """How every block of rows of one call is solved: the method and its scalar arguments,
    checked, with the cap decided."""

    method: str
    #: factor_qr's absolute jitter, or gram_updates' relative ridge, as given or decided from H
    #: beforehand (needed_ridge); None leaves it to the native call: factor_qr's default, or the
    #: same choice of the ridge.
    jitter: float | None
    max_outer_iter: int
    tol: float
    sum_to_one: bool
    #: Whether a bar of the rows done is drawn (gram_updates, in memory).
    progress: bool = False


Float64Array = npt.NDArray[np.float64]
#: Rows as the Gram-space method reads and writes them: float64, or float32 in place.
FloatArray = npt.NDArray[np.float32] | npt.NDArray[np.float64]
RowInfo = SolveInfo[npt.NDArray[np.integer]]


def solve_block(
    H: Float64Array, C: FloatArray, X0: FloatArray | None, settings: Settings
) -> tuple[FloatArray, RowInfo | None]:
    """X for the rows of C by the settings' method, and the rows' diagnostics where the method
    gives them (``gram_updates``) and the ridge is known (decided before the call); X0, a warm
    start, only for that method."""
    jitter, cap, tol = settings.jitter, settings.max_outer_iter, settings.tol
    if settings.method == "factor_qr":
        # Without a jitter, the native function's own default.
        given = {} if jitter is None else {"jitter": jitter}
        return batched_solve_nonneg_qp(H, C, **given, max_outer_iter=cap, tol=tol), None
    solve = (
        batched_solve_nonneg_qp_gram_sum_to_one
        if settings.sum_to_one
        else batched_solve_nonneg_qp_gram
    )
    if not settings.progress:
        X, iterations, status, path = solve(H, C, X0, jitter, cap, tol)
    else:
        with RowsProgressBar() as bar:
            X, iterations, status, path = solve(H, C, X0, jitter, cap, tol, progress=bar)
    return X, None if jitter is None else SolveInfo(iterations, status, path, jitter)
