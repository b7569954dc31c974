"""Argument handling shared by the in-memory and the Dask path of the package function."""

import math
import sys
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


def as_float64(name: str, value: Any) -> Any:
    """``value`` as a C-contiguous float64 array, converted by NumPy.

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
    try:
        return np.asarray(array, dtype=np.float64, order="C")
    except (TypeError, ValueError):
        return value


def is_dask_array(value: object) -> bool:
    """Whether ``value`` is a Dask array, without importing Dask: one can only exist once
    dask.array has been imported."""
    dask_array = sys.modules.get("dask.array")
    return dask_array is not None and isinstance(value, dask_array.Array)


def refuse_unknown_columns(name: str, array: Any) -> None:
    """Known rows are not needed (each block is solved as it comes), but K is: without it
    neither the shape checks nor the output's chunks can be made."""
    if array.ndim >= 1 and math.isnan(array.shape[-1]):
        raise ValueError(
            f"{name} has an unknown number of columns; call {name}.compute_chunk_sizes() first"
        )
