"""Argument handling of the package function, the same for both methods and both paths.

The checks run in one order: every argument's conversion and type, then the method and the
keywords it takes, then the shapes of H, C and X0, then the values of the scalars; the
factorisation of H (and without a jitter, gram_updates' choice of its ridge) comes after all
of them.
"""

import math
import operator
import sys
from typing import Any, NamedTuple

import numpy as np

from tamso._methods import (
    DEFAULT_MAX_OUTER_ITER,
    METHODS,
    Float64Array,
    Settings,
    needed_ridge,
)
from tamso._progress_bar import DASK_PROGRESS
from tamso._tamso_gram import MESSAGES as NATIVE_MESSAGES

#: The package's sentences for the values it refuses. For malformed arrays it raises the native
#: modules' (NATIVE_MESSAGES), its shape errors going on with the shapes received.
MESSAGES = {
    "JITTER_NAN": "jitter must not be NaN",
    "TOL_NAN": "tol must not be NaN",
    "MAX_OUTER_ITER_NEGATIVE": "max_outer_iter must not be negative",
    "MAX_OUTER_ITER_TOO_LARGE": "max_outer_iter must be less than 2**31",
}
# The native functions count iterations and rows in 32 bits.
_CAP_LIMIT = _ROW_LIMIT = 2**31


class Call(NamedTuple):
    """The arguments of one call, converted and checked."""

    H: Float64Array
    #: A float64 array (float32 kept for gram_updates), or a Dask array of C's own dtype.
    C: Any
    #: None, a float64 or float32 array, or a Dask array.
    X0: Any
    settings: Settings
    return_info: bool


def checked_call(
    H: Any,
    C: Any,
    jitter: Any,
    max_outer_iter: Any,
    tol: Any,
    method: Any,
    X0: Any,
    return_info: Any,
    sum_to_one: Any,
    progress: Any = False,
) -> Call:
    """The arguments of ``solve_nonneg_qp_batch``, or the first error in the checks' order."""
    H = as_float64("H", H)
    # The Gram-space method reads float32 rows in place.
    keep_float32 = method == "gram_updates"
    C = _converted_rows("C", C, on_dask=is_dask_array(C), keep_float32=keep_float32)
    jitter = None if jitter is None else as_real("jitter", jitter)
    max_outer_iter = as_cap(max_outer_iter)
    tol = as_real("tol", tol)
    if X0 is not None:
        X0 = _converted_rows(
            "X0", X0, on_dask=is_dask_array(C) and is_dask_array(X0), keep_float32=True
        )

    if method not in METHODS:
        raise ValueError(f"method must be one of {', '.join(map(repr, METHODS))}, not {method!r}")
    if method == "factor_qr" and (X0 is not None or return_info):
        raise ValueError("X0 and return_info are only taken by method='gram_updates'")
    if method == "factor_qr" and sum_to_one:
        raise ValueError("sum_to_one is only taken by method='gram_updates'")
    if method == "factor_qr" and progress:
        raise ValueError("progress is only taken by method='gram_updates'")
    if progress and is_dask_array(C):
        raise ValueError(DASK_PROGRESS.format(name="C"))

    if H.ndim != 2 or H.shape[0] != H.shape[1]:
        raise ValueError(f"{NATIVE_MESSAGES['H_SHAPE']}: got shape {H.shape}")
    K = H.shape[0]
    if sum_to_one and K == 0:
        raise ValueError(NATIVE_MESSAGES["SUM_TO_ONE_EMPTY"])
    if sum_to_one:
        _refuse_diagonal_beyond_range(H)
    _require_rows_of_width(C, H)
    if X0 is not None:
        _refuse_unknown_columns("X0", X0)
        require_same_shape(X0, C)

    for name, value in (("JITTER", jitter), ("TOL", tol)):
        if value is not None and math.isnan(value):
            raise ValueError(MESSAGES[f"{name}_NAN"])
    if max_outer_iter is not None and max_outer_iter < 0:
        raise ValueError(f"{MESSAGES['MAX_OUTER_ITER_NEGATIVE']}: got {max_outer_iter}")
    if max_outer_iter is not None and max_outer_iter >= _CAP_LIMIT:
        raise ValueError(f"{MESSAGES['MAX_OUTER_ITER_TOO_LARGE']}: got {max_outer_iter}")
    cap = outer_iteration_cap(max_outer_iter, K)
    # gram_updates' ridge is decided here where a result reports it (the info, each block of a
    # Dask C); otherwise the native call makes the same choice on the factor it keeps.
    if jitter is None and method == "gram_updates" and (return_info or is_dask_array(C)):
        jitter = needed_ridge(H)
    settings = Settings(method, jitter, cap, tol, bool(sum_to_one), bool(progress))
    return Call(H, C, X0, settings, bool(return_info))


def _refuse_diagonal_beyond_range(H: Float64Array) -> None:
    """With sum_to_one the method solves in H's variables scaled to a unit diagonal, under a
    constraint weighted by the square roots of H's diagonal: their squared ratio, the ratio of
    the diagonal's entries, must not underflow, or the constraint's weights lose their digits
    and the rows come out NaN."""
    diagonal = np.diag(H)
    positive = diagonal[diagonal > 0]
    if not np.isfinite(diagonal).all() or positive.size == 0:
        return
    if positive.min() < positive.max() * np.finfo(np.float64).tiny:
        raise ValueError(
            "sum_to_one solves in H's variables scaled to a unit diagonal, under a constraint "
            "weighted by the square roots of its diagonal, and H's positive diagonal entries, "
            f"which range from {positive.min():.3g} to {positive.max():.3g}, have a ratio that "
            "underflows float64; drop the variables that are negligible beside the others, or "
            "solve without sum_to_one"
        )


def outer_iteration_cap(max_outer_iter: int | None, K: int) -> int:
    """``max_outer_iter`` as given, or for None a cap that lets every K reach its optimum."""
    # The native function's default cap; every outer iteration frees one variable, so the
    # package allows more where K needs more.
    if max_outer_iter is None:
        return max(DEFAULT_MAX_OUTER_ITER, 3 * K)
    return max_outer_iter


def as_real(name: str, value: Any) -> float:
    """``value`` as a float, as the native functions convert a real argument: by its
    ``__float__`` or ``__index__``; text is refused rather than parsed."""
    if not isinstance(value, (str, bytes, bytearray)):
        try:
            return float(value)
        except TypeError:
            pass
    raise TypeError(f"{name} must be a real number: got {type(value).__name__}")


def as_cap(value: Any) -> int | None:
    """``max_outer_iter``: None, or an integer by ``__index__`` (a float is refused, however
    whole)."""
    if value is None:
        return None
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(
            f"max_outer_iter must be an integer or None: got {type(value).__name__}"
        ) from None


def refuse_lossy_dtype(name: str, array: object) -> None:
    """Refuses what converting to float64 would silently change: a mask, an imaginary part."""
    if isinstance(array, np.ma.MaskedArray) or isinstance(
        getattr(array, "_meta", None), np.ma.MaskedArray
    ):
        raise TypeError(
            f"{name} is a masked array; its mask would be ignored: fill or compress it first"
        )
    dtype = getattr(array, "dtype", None)
    if dtype is not None and np.dtype(dtype).kind == "c":
        raise TypeError(f"{name}{NATIVE_MESSAGES['COMPLEX']}")


def as_float64(name: str, value: Any, *, keep_float32: bool = False) -> Any:
    """``value`` as a C-contiguous float64 array, converted by NumPy; with ``keep_float32``, a
    float32 array stays float32 (made C-contiguous), for the native calls that read it so.

    Converting here rather than in the native call makes running out of memory NumPy's
    MemoryError. A conforming array is returned as it is.
    """
    refuse_lossy_dtype(name, value)
    try:
        array = np.asarray(value)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} cannot be converted to a float64 array: {error}") from error
    refuse_lossy_dtype(name, array)
    if keep_float32 and array.dtype == np.float32:
        return np.ascontiguousarray(array)
    try:
        return np.asarray(array, dtype=np.float64, order="C")
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} cannot be converted to a float64 array: {error}") from error


def is_dask_array(value: object) -> bool:
    """Whether ``value`` is a Dask array, without importing Dask: one can only exist once
    dask.array has been imported."""
    dask_array = sys.modules.get("dask.array")
    return dask_array is not None and isinstance(value, dask_array.Array)


def require_same_shape(X0: Any, C: Any) -> None:
    """X0 must have C's shape. An extent that Dask knows only once the blocks are computed
    (after boolean indexing) is compared block by block: the blocks must pair up and those of
    known size agree; each pair is compared again when it is computed."""
    message = f"{NATIVE_MESSAGES['X0_SHAPE']}: got X0 of shape {X0.shape} and C of shape {C.shape}"
    if len(X0.shape) != len(C.shape):
        raise ValueError(message)
    for axis, (extent, C_extent) in enumerate(zip(X0.shape, C.shape, strict=True)):
        if not (math.isnan(extent) or math.isnan(C_extent)):
            if extent != C_extent:
                raise ValueError(message)
            continue
        blocks, C_blocks = _blocks(X0, axis), _blocks(C, axis)
        if len(blocks) != len(C_blocks):
            raise ValueError(
                f"{message}, whose blocks along axis {axis} cannot be paired ({len(blocks)} "
                f"against {len(C_blocks)}): call compute_chunk_sizes() on both first"
            )
        known = [(a, b) for a, b in zip(blocks, C_blocks, strict=True) if not math.isnan(a + b)]
        if any(a != b for a, b in known):
            raise ValueError(message)


def _converted_rows(name: str, value: Any, *, on_dask: bool, keep_float32: bool) -> Any:
    # A Dask array is converted block by block on the workers.
    if on_dask:
        refuse_lossy_dtype(name, value)
        return value
    return as_float64(name, value, keep_float32=keep_float32)


def _refuse_unknown_columns(name: str, array: Any) -> None:
    # Known rows are not needed (each block is solved as it comes), but K is: without it
    # neither the shape checks nor the output's chunks can be made.
    if array.ndim >= 1 and math.isnan(array.shape[-1]):
        raise ValueError(
            f"{name} has an unknown number of columns; call {name}.compute_chunk_sizes() first"
        )


def _require_rows_of_width(C: Any, H: Float64Array) -> None:
    _refuse_unknown_columns("C", C)
    message = f"{NATIVE_MESSAGES['C_SHAPE']}: got C of shape {C.shape} and H of shape {H.shape}"
    if C.ndim == 0 or C.shape[-1] != H.shape[0]:
        raise ValueError(message)
    if is_dask_array(C) and C.ndim > 2:
        raise ValueError(f"{message}; a Dask C has one or two dimensions")
    # The native functions count rows in 32 bits; unknown on Dask, they are counted per block.
    if math.prod(C.shape[:-1]) >= _ROW_LIMIT:
        raise ValueError(f"{NATIVE_MESSAGES['TOO_MANY_ROWS']}: got C of shape {C.shape}")


def _blocks(array: Any, axis: int) -> tuple[float, ...]:
    # A NumPy array is one block along every axis.
    chunks = getattr(array, "chunks", None)
    return tuple(chunks[axis]) if chunks is not None else (array.shape[axis],)
