"""Non-negative least squares for every row of B, through the batch solver.

The rows' problems  min ||A x - b||^2  subject to  x >= 0  are  x'Hx - c'x  with H = A'A and
c = 2 A'b (the constant b'b aside): the batch solver's objective has no factor 1/2, so c
carries the 2. The products are formed here, on the solver's own threads (see ``_products``),
and only then is the batch solved, so that BLAS threads and the solver's team never share the
cores.
"""

from __future__ import annotations

import math
import sys
from typing import TYPE_CHECKING, Any, Literal, SupportsFloat, SupportsIndex, overload

import numpy as np
import numpy.typing as npt

from tamso._arguments import refuse_lossy_dtype
from tamso._least_squares_block import solve_block
from tamso._least_squares_design import design
from tamso._methods import DEFAULT_TOL, SolveInfo, needed_ridge
from tamso._progress_bar import DASK_PROGRESS
from tamso._qp_batch import solve_nonneg_qp_batch

if TYPE_CHECKING:
    import dask.array

_Floats = npt.NDArray[np.floating[Any]]
_Real = SupportsFloat | SupportsIndex


@overload
def solve_nonneg_lstsq(
    A: npt.ArrayLike,
    B: dask.array.Array,
    *,
    method: Literal["factor_qr", "gram_updates"] = "gram_updates",
    X0: npt.ArrayLike | dask.array.Array | None = None,
    return_info: Literal[False] = False,
    return_residuals: Literal[False] = False,
    sum_to_one: bool = False,
    jitter: _Real | None = None,
    max_outer_iter: SupportsIndex | None = None,
    tol: _Real = DEFAULT_TOL,
    progress: bool = False,
) -> dask.array.Array: ...
@overload
def solve_nonneg_lstsq(
    A: npt.ArrayLike,
    B: dask.array.Array,
    *,
    method: Literal["factor_qr", "gram_updates"] = "gram_updates",
    X0: npt.ArrayLike | dask.array.Array | None = None,
    return_info: bool = False,
    return_residuals: bool = False,
    sum_to_one: bool = False,
    jitter: _Real | None = None,
    max_outer_iter: SupportsIndex | None = None,
    tol: _Real = DEFAULT_TOL,
    progress: bool = False,
) -> tuple[Any, ...]: ...
@overload
def solve_nonneg_lstsq(
    A: npt.ArrayLike,
    B: npt.ArrayLike,
    *,
    method: Literal["factor_qr", "gram_updates"] = "gram_updates",
    X0: npt.ArrayLike | None = None,
    return_info: Literal[False] = False,
    return_residuals: Literal[False] = False,
    sum_to_one: bool = False,
    jitter: _Real | None = None,
    max_outer_iter: SupportsIndex | None = None,
    tol: _Real = DEFAULT_TOL,
    progress: bool = False,
) -> _Floats: ...
@overload
def solve_nonneg_lstsq(
    A: npt.ArrayLike,
    B: npt.ArrayLike,
    *,
    method: Literal["factor_qr", "gram_updates"] = "gram_updates",
    X0: npt.ArrayLike | None = None,
    return_info: Literal[False] = False,
    return_residuals: Literal[True],
    sum_to_one: bool = False,
    jitter: _Real | None = None,
    max_outer_iter: SupportsIndex | None = None,
    tol: _Real = DEFAULT_TOL,
    progress: bool = False,
) -> tuple[_Floats, _Floats]: ...
@overload
def solve_nonneg_lstsq(
    A: npt.ArrayLike,
    B: npt.ArrayLike,
    *,
    method: Literal["factor_qr", "gram_updates"] = "gram_updates",
    X0: npt.ArrayLike | None = None,
    return_info: Literal[True],
    return_residuals: Literal[False] = False,
    sum_to_one: bool = False,
    jitter: _Real | None = None,
    max_outer_iter: SupportsIndex | None = None,
    tol: _Real = DEFAULT_TOL,
    progress: bool = False,
) -> tuple[_Floats, SolveInfo[npt.NDArray[np.integer]]]: ...
@overload
def solve_nonneg_lstsq(
    A: npt.ArrayLike,
    B: npt.ArrayLike,
    *,
    method: Literal["factor_qr", "gram_updates"] = "gram_updates",
    X0: npt.ArrayLike | None = None,
    return_info: Literal[True],
    return_residuals: Literal[True],
    sum_to_one: bool = False,
    jitter: _Real | None = None,
    max_outer_iter: SupportsIndex | None = None,
    tol: _Real = DEFAULT_TOL,
    progress: bool = False,
) -> tuple[_Floats, _Floats, SolveInfo[npt.NDArray[np.integer]]]: ...
def solve_nonneg_lstsq(
    A: Any,
    B: Any,
    *,
    method: str = "gram_updates",
    X0: Any = None,
    return_info: bool = False,
    return_residuals: bool = False,
    sum_to_one: bool = False,
    jitter: Any = None,
    max_outer_iter: Any = None,
    tol: Any = DEFAULT_TOL,
    progress: bool = False,
) -> Any:
    """Solve ``min_x ||A x - b||^2`` subject to ``x >= 0`` for every row ``b`` of ``B``.

    Each row is solved as the quadratic program of ``solve_nonneg_qp_batch`` with
    ``H = A'A`` and ``c = 2 A'b`` (that function's objective ``x'Hx - c'x`` has no factor 1/2,
    hence the 2), formed here: ``H`` once, ``C = 2 B A`` on the solver's threads, before the
    rows are solved in parallel on them. Forming ``A'A``
    squares A's condition number: the solution is as accurate as the Gram matrix allows, to
    about ``cond(A)^2`` times the rounding error relative to the solution.

    With ``gram_updates`` A and B may be in any units float64 holds: A's columns are scaled
    by powers of two (exactly) to a largest entry near 1 before ``A'A`` is formed, so that
    it neither underflows nor overflows, and x is returned in the caller's units (with
    ``sum_to_one``, A and B are scaled by one power of two, which leaves x as it is).
    ``factor_qr`` forms ``A'A`` as given, for its absolute ``jitter`` and ``tol``.

    Parameters
    ----------
    A : array_like, shape (m, K)
        The design matrix, shared by all rows. Small: it is copied to float64.
    B : array_like or dask.array.Array, shape (n_rows, m), (m,) or (..., m)
        The targets, one problem per row: a 1-D array is a single problem, and a stack of
        rows of any number of dimensions (a cube of pixels by bands) is solved row by row,
        as ``solve_nonneg_qp_batch`` takes a stack. Read in place (a stack whose rows NumPy
        cannot reshape without copying is copied in its own dtype), each entry widened to
        float64 as the products read it, so a float32 ``B`` is never copied to float64. A
        Dask array, of one or two dimensions, gives Dask arrays (see Returns).
    method : {"gram_updates", "factor_qr"}, optional
        The batch solver's method (see ``solve_nonneg_qp_batch``). The default here is
        ``"gram_updates"``: independent of the data's units, with warm starts and
        diagnostics. ``"factor_qr"``, whose jitter and tol are absolute, gives a wrong
        answer, silently, for an A in small units, as it does for an H of small entries.
    X0 : array_like or dask.array.Array, shape of B with K for m, optional
        ``gram_updates`` only: a warm start, one row per row of ``B``.
    return_info : bool, optional
        ``gram_updates`` only: also return the rows' ``SolveInfo``.
    return_residuals : bool, optional
        Also return each row's residual norm ``||A x - b||``, for the ``x`` returned. It is
        computed from ``A`` and ``X`` directly, in float64 row by row, not from the Gram
        quantities ``b'b - c'x + x'Hx``, whose terms cancel when the fit is good.
    sum_to_one : bool, optional
        ``gram_updates`` only: also require ``sum(x) = 1`` (fully constrained least squares).
    jitter, max_outer_iter, tol
        As for ``solve_nonneg_qp_batch``, applied to ``H = A'A``.
    progress : bool, optional
        ``gram_updates`` only: draw a bar of the rows solved on stderr, as
        ``solve_nonneg_qp_batch`` does; refused for a Dask ``B``.

    Returns
    -------
    X : numpy.ndarray, shape of B with K for m
        The solutions. float32 when NumPy's result type of ``A`` and ``B`` is float32
        (computed in float64 and rounded), float64 otherwise.
    residuals : numpy.ndarray, shape of B without its last axis
        With ``return_residuals=True``: ``||A x - b||`` for each row, in X's dtype.
    info : SolveInfo
        With ``return_info=True``: the batch solver's per-row diagnostics, shaped as the
        residuals. A single row's residual and diagnostics are scalars.

    The items asked for come in this order, as a tuple; X alone otherwise. For a Dask ``B``
    each is a Dask array with ``B``'s row chunks; computed, it holds exactly the bits of the
    in-memory call. ``A`` and the problem formed from it are sent to each worker once.

    Raises
    ------
    ValueError
        A is not 2-D ("A must be a 2D array (m, K): got A of shape ..."), B's rows do not
        have m entries ("B must be (n_rows, m) matching A's m rows: got B of shape ... and A
        of shape ...", ending "did you mean A.T?" when they have K), a Dask B has more than
        two dimensions, X0 does not match, A holds a NaN or an infinity ("A must be finite:
        ..."), with ``factor_qr`` ``A'A`` overflows ("A'A overflows float64 ..."), or an
        option is refused as by ``solve_nonneg_qp_batch``.
    TypeError
        ``A``, ``B`` or ``X0`` is masked, complex or not numeric.
    RuntimeError
        ``A'A`` cannot be factored even with the jitter.

    Examples
    --------
    >>> import numpy as np
    >>> from tamso.solvers import solve_nonneg_lstsq
    >>> A = np.array([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
    >>> B = np.array([[1.0, 2.0, 3.0], [1.0, -2.0, -1.0]])
    >>> X, residuals = solve_nonneg_lstsq(A, B, return_residuals=True)
    >>> X.round(12)
    array([[1., 2.],
           [0., 0.]])
    >>> residuals.round(6)  # the first row is fitted exactly
    array([0.     , 2.44949])
    >>> solve_nonneg_lstsq(A, np.array([3.0, 0.0, 2.0])).round(12)
    array([2.5, 0. ])
    """
    A = _real_array("A", A)
    if A.ndim != 2:
        raise ValueError(f"A must be a 2D array (m, K): got A of shape {A.shape}")
    dask_B = _is_dask_array(B)
    if dask_B:
        refuse_lossy_dtype("B", B)
    else:
        B = _real_array("B", B)
    _require_rows_of_length(B, A, dask_B)
    K = A.shape[1]
    if X0 is not None:
        X0 = X0 if _is_dask_array(X0) else _real_array("X0", X0)
        expected = (*B.shape[:-1], K)
        if len(X0.shape) != len(expected) or not all(map(_same_extent, X0.shape, expected)):
            raise ValueError(
                "X0 must be (n_rows, K) matching B's rows and A's K columns: "
                f"got X0 of shape {X0.shape}, B of shape {B.shape} and A of shape {A.shape}"
            )
    dtype = np.float32 if np.result_type(A.dtype, B.dtype) == np.float32 else np.float64
    A = np.asarray(A, dtype=np.float64, order="C")
    if not np.isfinite(A).all():
        raise ValueError(f"A must be finite: got NaN or infinity in A of shape {A.shape}")
    options = {
        "jitter": jitter,
        "max_outer_iter": max_outer_iter,
        "tol": tol,
        "method": method,
        "return_info": return_info,
        "sum_to_one": sum_to_one,
        "progress": progress,
    }
    problem = design(A, method, bool(sum_to_one))
    # The options, H and its factorisation are checked now, with the batch solver's
    # errors, before any product of B is formed. The check draws no bar of its own: the
    # method that takes progress is given False, one that refuses it what was asked.
    no_rows = np.empty((0, K))
    check = {**options, "progress": bool(progress) and method != "gram_updates"}
    solve_nonneg_qp_batch(problem.H, no_rows, **check, X0=None if X0 is None else no_rows)
    if progress and dask_B:
        raise ValueError(DASK_PROGRESS.format(name="B"))
    if jitter is None and return_info:
        # The ridge (only gram_updates gives info) decided once, for every block and the info.
        options["jitter"] = needed_ridge(problem.H)
    if dask_B:
        from tamso._least_squares_dask import solve_dask_lstsq

        parts = solve_dask_lstsq(problem, B, X0, dtype, options, return_residuals)
    else:
        # A stack of rows (..., m) is solved as the two-dimensional array of its rows.
        stack, n_rows = B.shape[:-1], math.prod(B.shape[:-1])
        B = B.reshape((n_rows, B.shape[-1]))
        X0 = None if X0 is None else X0.reshape((n_rows, K))
        parts = solve_block(problem, B, X0, dtype, options, return_residuals)
        if len(stack) != 1:
            parts = _stacked(parts, stack)
    return tuple(parts) if len(parts) > 1 else parts[0]


def _require_rows_of_length(B: Any, A: Any, dask_B: bool) -> None:
    message = (
        "B must be (n_rows, m) matching A's m rows: "
        f"got B of shape {B.shape} and A of shape {A.shape}"
    )
    if B.ndim == 0 or not _same_extent(B.shape[-1], A.shape[0]):
        if B.ndim > 0 and B.shape[-1] == A.shape[1]:
            message += "; B's rows are as long as A's columns: did you mean A.T?"
        raise ValueError(message)
    if dask_B and B.ndim > 2:
        raise ValueError(f"{message}; a Dask B has one or two dimensions")


def _stacked(parts: list[Any], stack: tuple[int, ...]) -> list[Any]:
    """The parts of the rows' solution in the stack's shape: X (..., K), the rest (...); a
    single row's residual and diagnostics are scalars, as NumPy's reductions give them."""
    X, *per_row = parts
    return [
        X.reshape((*stack, X.shape[-1])),
        *(
            part.reshaped(stack) if isinstance(part, SolveInfo) else part.reshape(stack)[()]
            for part in per_row
        ),
    ]


def _real_array(name: str, value: Any) -> Any:
    """``value`` as a NumPy array of real numbers, in its own dtype; masks and imaginary parts
    are refused, as is anything that is not a number."""
    refuse_lossy_dtype(name, value)
    array = np.asarray(value)
    refuse_lossy_dtype(name, array)
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers: got dtype {array.dtype}")
    return array


def _same_extent(extent: Any, expected: Any) -> bool:
    # A Dask array's unknown extent (NaN) is checked when its blocks are solved.
    return bool(extent == expected or extent != extent)


def _is_dask_array(value: Any) -> bool:
    # A Dask array can only exist once dask.array has been imported, so this never imports it.
    dask_array = sys.modules.get("dask.array")
    return dask_array is not None and isinstance(value, dask_array.Array)
