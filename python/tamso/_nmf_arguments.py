"""Checks of the NMF's arguments, all made before any work, each message showing what came."""

import math
import operator
from typing import Any

import numpy as np
import numpy.typing as npt

from tamso._nmf_init import INITS

Matrix = npt.NDArray[np.float64]

#: The defaults of ``max_iter`` and ``tol``, for nmf and NMF alike (scikit-learn's).
DEFAULT_MAX_ITER = 200
DEFAULT_TOL = 1e-4


def is_sparse(Y: object) -> bool:
    return type(Y).__module__.startswith("scipy.sparse")


def as_data_matrix(Y: Any, name: str = "Y") -> Matrix:
    """Y as a C-contiguous float64 matrix (float32 and integers converted), checked to be 2-D,
    real, finite and non-negative."""
    if is_sparse(Y):
        raise TypeError(
            f"{name} is a sparse matrix, and sparse input is not supported: pass a "
            f"dense array ({name}.toarray())"
        )
    if isinstance(Y, np.ma.MaskedArray):
        raise TypeError(f"{name} is a masked array; its mask would be ignored: fill it first")
    array = np.asarray(Y)
    if array.dtype.kind == "c":
        raise ValueError(
            f"Complex data not supported: {name} is {array.dtype}; NMF needs real data"
        )
    if array.dtype.kind == "O":
        try:
            array = array.astype(np.float64)
        except (TypeError, ValueError) as error:
            raise TypeError(f"{name} must hold numbers, and an entry is not one: {error}") from None
    if array.dtype.kind not in "fiub":
        raise TypeError(f"{name} must hold numbers, got an array of dtype {array.dtype}")
    if array.ndim != 2:
        raise ValueError(
            f"{name} must be a 2-D array (n_samples, n_features), got shape {array.shape}. "
            "Reshape your data: reshape(-1, 1) if it has one feature, reshape(1, -1) if one sample"
        )
    for count, what in zip(array.shape, ("sample", "feature"), strict=True):
        if count == 0:
            raise ValueError(
                f"Found array with 0 {what}(s) (shape={array.shape}) while a minimum of 1 is "
                f"required: {name} must have at least one row and one column"
            )
    Y64 = np.ascontiguousarray(array, dtype=np.float64)
    check_entries(Y64, name)
    return Y64


def check_entries(A: Matrix, name: str) -> None:
    """Refuses NaN, infinite and negative entries, saying how many and the smallest."""
    bad = A.size - int(np.count_nonzero(np.isfinite(A)))
    if bad:
        raise ValueError(f"{name} must be finite; it holds {bad} NaN or infinite entries")
    smallest = float(A.min())
    if smallest < 0:
        raise ValueError(
            f"Negative values in data: {name} must be non-negative, and its smallest entry is "
            f"{smallest!r}"
        )


def rank(n_components: Any, shape: tuple[int, ...]) -> int:
    limit = min(shape)
    try:
        value = operator.index(n_components)
    except TypeError:
        raise TypeError(
            f"n_components must be an integer, got {n_components!r} ({type(n_components).__name__})"
        ) from None
    if isinstance(n_components, bool) or not 1 <= value <= limit:
        raise ValueError(
            f"n_components must be from 1 to min(n_samples, n_features) = {limit}, "
            f"got {n_components!r}"
        )
    return value


def iteration_settings(max_iter: Any, tol: Any) -> tuple[int, float]:
    try:
        iterations = operator.index(max_iter)
    except TypeError:
        raise TypeError(f"max_iter must be an integer, got {max_iter!r}") from None
    if iterations < 1:
        raise ValueError(f"max_iter must be at least 1, got {max_iter!r}")
    tolerance = float(tol)
    if not (math.isfinite(tolerance) and tolerance >= 0):
        raise ValueError(f"tol must be a finite number >= 0, got {tol!r}")
    return iterations, tolerance


def init_name(init: Any, W: object, H: object) -> str:
    """The init to use: None means "nndsvda", or "custom" when W and H are both given."""
    if init is None:
        init = "custom" if W is not None and H is not None else "nndsvda"
    if not isinstance(init, str) or init not in INITS:
        raise ValueError(
            "init must be one of " + ", ".join(repr(name) for name in INITS) + f" or None, "
            f"got {init!r}"
        )
    if init == "custom" and (W is None or H is None):
        missing = " and ".join(name for name, given in (("W", W), ("H", H)) if given is None)
        raise ValueError(f"init='custom' needs both W and H; {missing} not given")
    if init != "custom" and (W is not None or H is not None):
        raise ValueError(f"W and H are starting factors for init='custom', got init={init!r}")
    return init


def custom_factor(A: Any, name: str, shape: tuple[int, int]) -> Matrix:
    """A given starting factor: the expected shape, finite and non-negative."""
    array = np.asarray(A)
    if array.shape != shape:
        what = "(n_samples, n_components)" if name == "W" else "(n_components, n_features)"
        raise ValueError(f"{name} must have shape {what} = {shape}, got {array.shape}")
    if array.dtype.kind not in "fiub":
        raise TypeError(f"{name} must hold real numbers, got an array of dtype {array.dtype}")
    factor = np.array(array, dtype=np.float64, order="C")
    check_entries(factor, name)
    return factor
