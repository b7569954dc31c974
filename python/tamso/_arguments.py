"""Argument handling shared by the in-memory and the Dask path of the package function."""

import math
from typing import Any

import numpy as np

# The native function's fixed cap; every outer iteration frees one variable, so the package
# allows more where K needs more.
_OUTER_ITERATION_FLOOR = 200


def outer_iteration_cap(max_outer_iter: Any, K: int) -> Any:
    """``max_outer_iter`` as given, or for None a cap that lets every K reach its optimum."""
    if max_outer_iter is None:
        return max(_OUTER_ITERATION_FLOOR, 3 * K)
    return max_outer_iter


def refuse_nan(name: str, value: object) -> None:
    """A NaN tolerance would make every comparison false and the answer silently zero."""
    if isinstance(value, (float, np.floating)) and math.isnan(value):
        raise ValueError(f"{name} must not be NaN")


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
        raise TypeError(f"{name} is complex; its imaginary part would be lost")


def as_float64(name: str, value: Any, *, keep_float32: bool = False) -> Any:
    """``value`` as a C-contiguous float64 array, converted by NumPy; with ``keep_float32``, a
    float32 array stays float32 (made C-contiguous), for the native calls that read it so.

    Converting here rather than in the native call makes running out of memory NumPy's
    MemoryError. A conforming array is returned as it is. What NumPy cannot convert is
    returned unchanged, so that the native function rejects it with its own TypeError.
    """
    refuse_lossy_dtype(name, value)
    array = value
    if not isinstance(array, np.ndarray):
        try:
            array = np.asarray(array)
        except (TypeError, ValueError):
            return value
        refuse_lossy_dtype(name, array)
    if keep_float32 and array.dtype == np.float32:
        return np.ascontiguousarray(array)
    try:
        return np.asarray(array, dtype=np.float64, order="C")
    except (TypeError, ValueError):
        return value
