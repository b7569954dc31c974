"""Solvers for batches of small convex problems."""

import enum
import sys
from typing import NamedTuple

import numpy as np

from tamso._arguments import as_float64, outer_iteration_cap, refuse_nan
from tamso._gram_method import solve_gram_block
from tamso._progress_bar import DASK_PROGRESS
from tamso._tamso_native import batched_solve_nonneg_qp

__all__ = ["METHODS", "RowStatus", "SolveInfo", "solve_nonneg_qp_batch"]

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


def solve_nonneg_qp_batch(
    H,
    C,
    jitter=1e-10,
    max_outer_iter=None,
    tol=1e-10,
    *,
    method="factor_qr",
    X0=None,
    return_info=False,
    sum_to_one=False,
    progress=False,
):
    """Solve ``min_x x'Hx - c'x`` subject to ``x >= 0`` for every row ``c`` of ``C``.

    All rows share the quadratic term and are solved in parallel on OpenMP threads with the
    interpreter lock released. Two methods solve the same problem:

    ``method="factor_qr"`` (the default)
        ``H + jitter * I`` is factored once (Cholesky) and each row is solved by a
        Lawson-Hanson active-set method on that factor, with a fresh QR factorisation of
        the free columns at every step. ``jitter`` and ``tol`` are absolute.
    ``method="gram_updates"``
        A Lawson-Hanson active set carried out on H itself (the Gram space), with the free
        block's Cholesky factor updated as variables enter and leave: much faster from
        K of about 20 up. It solves in scaled variables, so that the problem's units do not
        matter: multiplying H and C by any power of ten gives the same x to rounding. Every
        row is checked against the optimality conditions; a row that fails the check or
        reaches the cap is solved again by ``factor_qr`` on the scaled problem, under the
        same cap (``max_outer_iter`` of its outer iterations), so that a cap bounds a row's
        work in both methods. It takes a warm start ``X0`` and gives per-row diagnostics. A
        call with fewer rows than threads uses only as many threads as rows, and Ctrl-C
        interrupts a call within a fraction of a second, also inside a long row or its
        fallback (``KeyboardInterrupt``; no result).

    Parameters
    ----------
    H : array_like, shape (K, K)
        Symmetric positive semi-definite matrix. Only its diagonal and upper triangle are
        read. Converted to C-contiguous float64 by NumPy (a conforming array is used in
        place); masked and complex arrays are refused.
    C : array_like or dask.array.Array, shape (n_rows, K) or (K,)
        Linear terms, one problem per row. A 1-D array is a single problem. Converted as
        ``H`` is. A Dask array gives a Dask array (see Returns).
    jitter : float, optional
        ``factor_qr``: added to H's diagonal before factoring, so that a semi-definite H can
        be factored. It is absolute: it must be small against H's own entries, and an H of
        large scale that is rank-deficient needs a larger one.
        ``gram_updates``: relative; the problem solved is ``x'(H + jitter diag(H))x - c'x``.
        Must not be NaN.
    max_outer_iter : int or None, optional
        ``factor_qr``: most outer (entering) iterations per row; a row that reaches it
        returns its iterate as it stands, silently. Each one frees one variable, so a cap
        below the number of positive entries of the optimum cannot reach it.
        ``gram_updates``: most entering and leaving steps per row; a row that reaches it
        falls back to ``factor_qr`` (``RowStatus.CAP_FALLBACK``) with the same cap on that
        method's outer iterations, which returns its iterate if the cap is too low for it
        too: a cap below what the row needs gives a feasible point, not the optimum.
        None (the default) means ``max(200, 3 * K)``, which for ``factor_qr`` gives the same
        results as 200 for every row that 200 lets finish.
    tol : float, optional
        ``factor_qr``: a variable is freed only if its dual value is strictly above ``tol``.
        It is absolute: with the jitter it makes the answer depend on the problem's units
        (H and C multiplied by 1e-10 give a wrong answer, by 1e-12 all zeros).
        ``gram_updates``: the largest violation of the optimality conditions, relative to
        the size of the terms of each gradient entry, that the final check accepts.
        Must not be NaN.
    method : {"factor_qr", "gram_updates"}, optional
        See above.
    X0 : array_like or dask.array.Array, shape of C, optional
        ``gram_updates`` only: a warm start. The positive entries of each row give the
        variables that row starts with as free; any X0 gives the same optimum, a good one
        (the previous solution of a slightly changed problem) in fewer steps.
    return_info : bool, optional
        ``gram_updates`` only: also return a ``SolveInfo``.
    sum_to_one : bool, optional
        ``gram_updates`` only: also require ``sum(x) = 1`` in every row (x on the simplex:
        fully constrained least squares, as for abundances in spectral unmixing). The
        equality's multiplier is part of the active set and of the optimality check, and the
        result sums to 1 to rounding in any units. A variable with a zero diagonal entry of
        H then has a bounded, linear objective: no row is ``UNBOUNDED``. A row that fails
        the check or reaches the cap is solved again by the same active set from its best
        vertex, factoring the free block afresh whenever a variable leaves. K must be at
        least 1.
    progress : bool, optional
        ``gram_updates`` only: draw a bar of the rows done on stderr (one line, redrawn) for a
        call that runs longer than about half a second; a shorter call writes nothing. The
        results are the same bits. Refused for a Dask ``C``, whose blocks are solved when it
        is computed: Dask's own tools show that progress (``dask.diagnostics.ProgressBar``,
        or ``distributed.progress`` on a cluster).

    Returns
    -------
    numpy.ndarray of float64, shape (n_rows, K) or (K,)
        The solutions, row ``i`` for row ``i`` of ``C``; 1-D when ``C`` was 1-D.

        When ``C`` is a Dask array, a Dask array with the same row chunks (its columns
        brought to one chunk), whose blocks are solved by the same native function: computed,
        it holds exactly the bits of the in-memory call. ``H`` stays in memory and goes to
        each worker once. Errors in ``H`` or in ``C``'s shape are raised at once.
    SolveInfo
        With ``return_info=True`` only, as the second item of a tuple; Dask arrays when
        ``C`` is one.

    Raises
    ------
    TypeError
        An argument cannot be converted (for example a float ``max_outer_iter``), or ``H``
        or ``C`` is masked or complex.
    ValueError
        H is not square and 2-D ("H must be a square 2D array"), or C does not have K
        columns ("C must be (n_rows, K) matching H's K"), ``jitter`` or ``tol`` is NaN, a
        Dask ``C`` has an unknown number of columns, ``method`` is unknown, ``X0``,
        ``return_info`` or ``sum_to_one`` is given to ``factor_qr``, or ``sum_to_one`` is
        asked of a K of 0, or ``progress`` is given to ``factor_qr`` or with a Dask ``C``.
    RuntimeError
        ``H + jitter * I`` cannot be factored
        ("batched_solve_nonneg_qp: H is not PSD even after jitter"; for ``gram_updates``,
        "batched_solve_nonneg_qp_gram: H is not PSD even after jitter").
    MemoryError
        Memory ran out; no result is returned.
    KeyboardInterrupt
        ``gram_updates`` only: Ctrl-C during the call; no result is returned.

    Examples
    --------
    >>> import numpy as np
    >>> from tamso.solvers import solve_nonneg_qp_batch
    >>> H = np.array([[2.0, 0.0], [0.0, 1.0]])
    >>> solve_nonneg_qp_batch(H, np.array([[4.0, -1.0], [8.0, 2.0]]), jitter=0.0)
    array([[1., 0.],
           [2., 1.]])
    >>> X, info = solve_nonneg_qp_batch(
    ...     H, np.array([[4.0, -1.0]]), method="gram_updates", return_info=True
    ... )
    >>> X.round(8), RowStatus(info.status[0]).name
    (array([[1., 0.]]), 'CONVERGED')
    """
    refuse_nan("jitter", jitter)
    refuse_nan("tol", tol)
    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(map(repr, METHODS))}, not {method!r}")
    if method == "factor_qr" and (X0 is not None or return_info):
        raise ValueError("X0 and return_info are only taken by method='gram_updates'")
    if method == "factor_qr" and sum_to_one:
        raise ValueError("sum_to_one is only taken by method='gram_updates'")
    if method == "factor_qr" and progress:
        raise ValueError("progress is only taken by method='gram_updates'")
    if progress and _is_dask_array(C):
        raise ValueError(DASK_PROGRESS)
    H = as_float64("H", H)
    if _is_dask_array(C):
        from tamso._dask_batches import solve_dask_batch

        return solve_dask_batch(
            H,
            C,
            jitter,
            _cap_for(max_outer_iter, H),
            tol,
            method,
            X0,
            return_info,
            sum_to_one=bool(sum_to_one),
        )
    C = as_float64("C", C)
    max_outer_iter = _cap_for(max_outer_iter, H)
    single_row = getattr(C, "ndim", None) == 1
    if single_row:
        C = C[np.newaxis]
    if method == "factor_qr":
        X = batched_solve_nonneg_qp(H, C, jitter, max_outer_iter, tol)
        return X[0] if single_row else X
    if X0 is not None:
        X0 = as_float64("X0", X0)
        if single_row and getattr(X0, "ndim", None) == 1:
            X0 = X0[np.newaxis]
    X, iterations, status = solve_gram_block(
        H, C, X0, jitter, max_outer_iter, tol, sum_to_one=bool(sum_to_one), progress=progress
    )
    info = SolveInfo(iterations, status)
    if single_row:
        X, info = X[0], SolveInfo(info.iterations[0], info.status[0])
    return (X, info) if return_info else X


def _cap_for(max_outer_iter, H):
    # A malformed H has no K; the native function rejects it before the cap matters.
    K = H.shape[0] if getattr(H, "ndim", None) == 2 else 0
    return outer_iteration_cap(max_outer_iter, K)


def _is_dask_array(C):
    # A Dask array can only exist once dask.array has been imported, so this never imports it.
    dask_array = sys.modules.get("dask.array")
    return dask_array is not None and isinstance(C, dask_array.Array)
