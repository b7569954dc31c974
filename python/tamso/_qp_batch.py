"""The batch solver of  min x'Hx - c'x  subject to  x >= 0, one problem per row of C."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Literal, SupportsFloat, SupportsIndex, overload

import numpy as np
import numpy.typing as npt

from tamso._arguments import checked_call, is_dask_array
from tamso._methods import DEFAULT_TOL, SolveInfo, solve_block

if TYPE_CHECKING:
    import dask.array

_Real = SupportsFloat | SupportsIndex


@overload
def solve_nonneg_qp_batch(
    H: npt.ArrayLike,
    C: dask.array.Array,
    jitter: _Real | None = None,
    max_outer_iter: SupportsIndex | None = None,
    tol: _Real = DEFAULT_TOL,
    *,
    method: Literal["factor_qr", "gram_updates"] = "factor_qr",
    X0: npt.ArrayLike | dask.array.Array | None = None,
    return_info: Literal[False] = False,
    sum_to_one: bool = False,
    progress: bool = False,
) -> dask.array.Array: ...
@overload
def solve_nonneg_qp_batch(
    H: npt.ArrayLike,
    C: dask.array.Array,
    jitter: _Real | None = None,
    max_outer_iter: SupportsIndex | None = None,
    tol: _Real = DEFAULT_TOL,
    *,
    method: Literal["factor_qr", "gram_updates"] = "factor_qr",
    X0: npt.ArrayLike | dask.array.Array | None = None,
    return_info: Literal[True],
    sum_to_one: bool = False,
    progress: bool = False,
) -> tuple[dask.array.Array, SolveInfo[dask.array.Array]]: ...
# A float32 C solved by gram_updates gives a float32 X.
@overload
def solve_nonneg_qp_batch(  # type: ignore[overload-overlap]
    H: npt.ArrayLike,
    C: npt.NDArray[np.float32],
    jitter: _Real | None = None,
    max_outer_iter: SupportsIndex | None = None,
    tol: _Real = DEFAULT_TOL,
    *,
    method: Literal["gram_updates"],
    X0: npt.ArrayLike | None = None,
    return_info: Literal[False] = False,
    sum_to_one: bool = False,
    progress: bool = False,
) -> npt.NDArray[np.float32]: ...
@overload
def solve_nonneg_qp_batch(  # type: ignore[overload-overlap]
    H: npt.ArrayLike,
    C: npt.NDArray[np.float32],
    jitter: _Real | None = None,
    max_outer_iter: SupportsIndex | None = None,
    tol: _Real = DEFAULT_TOL,
    *,
    method: Literal["gram_updates"],
    X0: npt.ArrayLike | None = None,
    return_info: Literal[True],
    sum_to_one: bool = False,
    progress: bool = False,
) -> tuple[npt.NDArray[np.float32], SolveInfo[npt.NDArray[np.integer]]]: ...
@overload
def solve_nonneg_qp_batch(
    H: npt.ArrayLike,
    C: npt.ArrayLike,
    jitter: _Real | None = None,
    max_outer_iter: SupportsIndex | None = None,
    tol: _Real = DEFAULT_TOL,
    *,
    method: Literal["factor_qr", "gram_updates"] = "factor_qr",
    X0: npt.ArrayLike | None = None,
    return_info: Literal[False] = False,
    sum_to_one: bool = False,
    progress: bool = False,
) -> npt.NDArray[np.float64]: ...
@overload
def solve_nonneg_qp_batch(
    H: npt.ArrayLike,
    C: npt.ArrayLike,
    jitter: _Real | None = None,
    max_outer_iter: SupportsIndex | None = None,
    tol: _Real = DEFAULT_TOL,
    *,
    method: Literal["factor_qr", "gram_updates"] = "factor_qr",
    X0: npt.ArrayLike | None = None,
    return_info: Literal[True],
    sum_to_one: bool = False,
    progress: bool = False,
) -> tuple[npt.NDArray[np.float64], SolveInfo[npt.NDArray[np.integer]]]: ...
def solve_nonneg_qp_batch(
    H: npt.ArrayLike,
    C: npt.ArrayLike | dask.array.Array,
    jitter: _Real | None = None,
    max_outer_iter: SupportsIndex | None = None,
    tol: _Real = DEFAULT_TOL,
    *,
    method: Literal["factor_qr", "gram_updates"] = "factor_qr",
    X0: npt.ArrayLike | dask.array.Array | None = None,
    return_info: bool = False,
    sum_to_one: bool = False,
    progress: bool = False,
) -> Any:
    """Solve ``min_x x'Hx - c'x`` subject to ``x >= 0`` for every row ``c`` of ``C``.

    All rows share the quadratic term and are solved in parallel on OpenMP threads with the
    interpreter lock released. There is no ``1/2``: the least squares ``||A x - b||^2`` over
    ``x >= 0`` for every row ``b`` of ``B`` is ``H = A.T @ A``, ``C = 2.0 * (B @ A)``, and
    quadprog's or SciPy's ``1/2 x'Gx - a'x`` is ``H = G``, ``C = 2 * a``. Form H and C in
    float64 from float32 data: float32 products lose digits that H's condition number
    multiplies.

    Use ``method="gram_updates"`` in new code: its answer does not depend on the data's units,
    it is faster, and it reports each row's status. ``factor_qr`` is the default because its
    results stay bit for bit those of earlier releases; its absolute ``jitter`` and ``tol``
    make data in small units (entries of H far below 1) come back wrong, silently.

    Two methods solve the same problem:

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
    C : array_like or dask.array.Array, shape (..., K)
        Linear terms, one problem per row: (n_rows, K), a single problem (K,), or a stack
        of rows of any number of dimensions, as NumPy's stacked linear algebra takes them.
        Converted as ``H`` is. A Dask array, of one or two dimensions, gives a Dask array
        (see Returns).
    jitter : float or None, optional
        ``factor_qr``: added to H's diagonal before factoring, so that a semi-definite H can
        be factored. It is absolute: it must be small against H's own entries, and an H of
        large scale that is rank-deficient needs a larger one. None (the default) means
        ``DEFAULT_JITTER`` (1e-10), the native function's default.
        ``gram_updates``: relative; the problem solved is ``x'(H + jitter diag(H))x - c'x``,
        whose answer moves by up to about ``jitter`` times H's condition number (relative to
        x). None (the default) adds no ridge where H is safely positive definite, so that the
        answer is the problem's own, and the relative ``DEFAULT_JITTER`` only where it is not:
        where H, scaled to a unit diagonal, is singular or has a smallest eigenvalue that may
        lie below 1e-10 (it is bounded below by the reciprocal of its inverse's trace).
        ``SolveInfo.ridge`` says which. A number passed is always added; 0 never adds one.
        A real number (anything with ``__float__`` or ``__index__``) that is not NaN, or None.
    max_outer_iter : int or None, optional
        ``factor_qr``: most outer (entering) iterations per row; a row that reaches it
        returns its iterate as it stands, silently. Each one frees one variable, so a cap
        below the number of positive entries of the optimum cannot reach it.
        ``gram_updates``: most entering and leaving steps per row; a row that reaches it
        falls back to ``factor_qr`` (``RowStatus.CAP_FALLBACK``) with the same cap on that
        method's outer iterations, which returns its iterate if the cap is too low for it
        too: a cap below what the row needs gives a feasible point, not the optimum.
        None (the default) means ``max(200, 3 * K)``, which for ``factor_qr`` gives the same
        results as 200 for every row that 200 lets finish. Otherwise an integer (anything
        with ``__index__``) from 0 to 2**31 - 1.
    tol : float, optional
        ``factor_qr``: a variable is freed only if its dual value is strictly above ``tol``.
        It is absolute: with the jitter it makes the answer depend on the problem's units
        (H and C multiplied by 1e-10 give a wrong answer, by 1e-12 all zeros).
        ``gram_updates``: the largest violation of the optimality conditions, relative to
        the size of the terms of each gradient entry, that the final check accepts.
        A real number that is not NaN.
    method : {"factor_qr", "gram_updates"}, optional
        See above.
    X0 : array_like or dask.array.Array, shape of C, optional
        ``gram_updates`` only: a warm start, of exactly C's shape. The positive entries of
        each row give the variables that row starts with as free; any X0 gives the same
        optimum, a good one (the previous solution of a slightly changed problem) in fewer
        steps. Beside a Dask C whose row count is unknown (after boolean indexing), a Dask
        X0 whose row blocks pair up with C's; the blocks' sizes are compared when they are
        computed.
    return_info : bool, optional
        ``gram_updates`` only: also return a ``SolveInfo``: each row's steps, its
        ``RowStatus`` (how it ended) and its ``RowPath`` (where its active set started), and
        the ``ridge`` the call added to H (see ``jitter``).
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
    numpy.ndarray of float64 or float32, shape of C
        The solutions, row ``i`` for row ``i`` of ``C``. With ``gram_updates`` a float32 ``C``
        (and ``X0``) is read in place, each row solved in float64, and X is float32: the
        float64 result for ``C.astype(float64)``, rounded.

        When ``C`` is a Dask array, a Dask array with the same row chunks (its columns
        brought to one chunk), whose blocks are solved by the same native function: computed,
        it holds exactly the bits of the in-memory call. ``H`` stays in memory and goes to
        each worker once. Errors in ``H`` or in ``C``'s shape are raised at once.
    SolveInfo
        With ``return_info=True`` only, as the second item of a tuple: arrays of C's shape
        without its last axis (scalars for a single row), Dask arrays when ``C`` is one, and
        the float ``ridge``.

    Raises
    ------
    The checks run in this order, for both methods and both paths; the first that fails is
    raised. Shape errors begin with the native module's sentence and go on with the shapes
    received.

    TypeError
        1. An argument cannot be converted: ``H``, ``C`` or ``X0`` to a float64 array,
           ``jitter`` or ``tol`` to a float, ``max_outer_iter`` to an integer (a float is
           refused); or ``H``, ``C`` or ``X0`` is masked or complex.
    ValueError
        2. ``method`` is unknown, or ``X0``, ``return_info``, ``sum_to_one`` or ``progress``
           is given to ``factor_qr``, or ``progress`` with a Dask ``C``.
        3. H is not square and 2-D ("H must be a square 2D array: got shape ..."),
           ``sum_to_one`` is asked of a K of 0 or of an H whose positive diagonal entries
           are more than float64's range apart ("sum_to_one solves in H's variables scaled
           to a unit diagonal ..."), C's last axis is not K ("C must be (n_rows,
           K) matching H's K: got C of shape ... and H of shape ..."; a Dask ``C`` also
           with an unknown number of columns or more than two dimensions), ``X0`` does not
           have C's shape ("X0 must have the same shape as C: got ..."); C has 2**31 rows
           or more.
        4. ``jitter`` or ``tol`` is NaN, ``max_outer_iter`` is negative or 2**31 or more.
    RuntimeError
        5. H with its jitter cannot be factored
           ("batched_solve_nonneg_qp: H is not PSD even after jitter"; for ``gram_updates``,
           "batched_solve_nonneg_qp_gram: H is not PSD even after jitter").
    MemoryError
        Memory ran out; no result is returned.
    KeyboardInterrupt
        ``gram_updates`` only: Ctrl-C during the call; no result is returned.

    Examples
    --------
    >>> import numpy as np
    >>> from tamso.solvers import RowPath, RowStatus, solve_nonneg_qp_batch
    >>> H = np.array([[2.0, 0.0], [0.0, 1.0]])
    >>> solve_nonneg_qp_batch(H, np.array([[4.0, -1.0], [8.0, 2.0]]), jitter=0.0)
    array([[1., 0.],
           [2., 1.]])
    >>> X, info = solve_nonneg_qp_batch(
    ...     H, np.array([[4.0, -1.0]]), method="gram_updates", return_info=True
    ... )
    >>> X, RowStatus(info.status[0]).name, RowPath(info.path[0]).name, info.ridge
    (array([[1., 0.]]), 'CONVERGED', 'PRIMAL_FROM_UNCONSTRAINED', 0.0)
    """
    call = checked_call(
        H, C, jitter, max_outer_iter, tol, method, X0, return_info, sum_to_one, progress
    )
    rows, start = call.C, call.X0
    # A stack of rows (..., K) is solved as the two-dimensional array of its rows.
    stack, K = rows.shape[:-1], rows.shape[-1]
    if rows.ndim != 2:
        rows = rows.reshape((math.prod(stack), K))
        start = None if start is None else start.reshape(rows.shape)
    X: Any
    info: Any
    if is_dask_array(rows):
        from tamso._dask_batches import solve_dask_rows

        X, info = solve_dask_rows(call.H, rows, start, call.settings)
    else:
        X, info = solve_block(call.H, rows, start, call.settings)
    if len(stack) != 1:
        # A single row's diagnostics are scalars, as NumPy's reductions give them.
        X = X.reshape((*stack, K))
        info = None if info is None else info.reshaped(stack)
    return (X, info) if call.return_info else X
