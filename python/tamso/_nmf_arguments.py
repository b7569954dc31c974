"""Checks of the NMF's arguments, all made before any work, each message showing what came."""

import math
import numbers
import operator
from typing import Any

import numpy as np
import numpy.typing as npt

from tamso._nmf_data import is_sparse
from tamso._nmf_init import INITS

Matrix = npt.NDArray[np.float64]

#: The defaults of ``max_iter``, ``tol`` and the regularisation, for nmf and NMF alike
#: (scikit-learn's).
DEFAULT_MAX_ITER = 200
DEFAULT_TOL = 1e-4
DEFAULT_ALPHA_W = 0.0
DEFAULT_ALPHA_H = "same"
DEFAULT_L1_RATIO = 0.0


def as_data_matrix(Y: Any, name: str = "Y") -> Any:
    """Y as a C-contiguous float64 matrix (float32 and integers converted), or a sparse Y as a
    float64 CSR array of its own, checked to be 2-D, real, finite and non-negative."""
    if is_sparse(Y):
        return _sparse_data_matrix(Y, name)
    if isinstance(Y, np.ma.MaskedArray):
        raise TypeError(f"{name} is a masked array; its mask would be ignored: fill it first")
    array = np.asarray(Y)
    if array.dtype.kind == "O":
        try:
            array = array.astype(np.float64)
        except (TypeError, ValueError) as error:
            raise TypeError(f"{name} must hold numbers, and an entry is not one: {error}") from None
    _check_kind_and_shape(array.dtype, array.shape, name)
    Y64 = np.ascontiguousarray(array, dtype=np.float64)
    check_entries(Y64, name)
    return Y64


def _check_kind_and_shape(dtype: np.dtype[Any], shape: tuple[int, ...], name: str) -> None:
    if dtype.kind == "c":
        raise ValueError(f"Complex data not supported: {name} is {dtype}; NMF needs real data")
    if dtype.kind not in "fiub":
        raise TypeError(f"{name} must hold numbers, got an array of dtype {dtype}")
    if len(shape) != 2:
        raise ValueError(
            f"{name} must be a 2-D array (n_samples, n_features), got shape {shape}. "
            "Reshape your data: reshape(-1, 1) if it has one feature, reshape(1, -1) if one sample"
        )
    for count, what in zip(shape, ("sample", "feature"), strict=True):
        if count == 0:
            raise ValueError(
                f"Found array with 0 {what}(s) (shape={shape}) while a minimum of 1 is "
                f"required: {name} must have at least one row and one column"
            )


def _sparse_data_matrix(Y: Any, name: str) -> Any:
    from scipy import sparse  # type: ignore[import-untyped]

    _check_kind_and_shape(Y.dtype, Y.shape, name)
    if Y.format == "csr" and Y.dtype == np.float64 and Y.has_canonical_format:
        # Read as it is: nothing here writes to Y.
        matrix = sparse.csr_array(Y, copy=False)
    else:
        # A copy of its own: summing duplicate entries changes a matrix in place.
        matrix = sparse.csr_array(Y, dtype=np.float64, copy=True)
        matrix.sum_duplicates()
    if matrix.nnz:
        check_entries(matrix.data, name)
    return matrix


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


def rank(n_components: Any, shape: tuple[int, ...], H: object = None) -> int:
    """The number of components, as scikit-learn reads it: None means n_features, "auto" the
    rows of a given starting H or else n_features; any count from 1 up is allowed."""
    if n_components is None or (n_components == "auto" and H is None):
        return int(shape[1])
    if isinstance(n_components, str) and n_components == "auto":
        factor = np.asarray(H)
        return int(factor.shape[0]) if factor.ndim else 0
    try:
        value = operator.index(n_components)
    except TypeError:
        raise TypeError(
            f"n_components must be an integer, 'auto' or None, got {n_components!r} "
            f"({type(n_components).__name__})"
        ) from None
    if isinstance(n_components, bool) or value < 1:
        raise ValueError(f"n_components must be at least 1, got {n_components!r}")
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


def init_name(init: Any, W: object, H: object, r: int, shape: tuple[int, ...]) -> str:
    """The init to use, as scikit-learn chooses it: None means "custom" when W and H are both
    given, else "nndsvda" for r <= min(n_samples, n_features) and "random" above, where an
    SVD has too few triplets."""
    limit = min(shape)
    if init is None:
        if W is not None and H is not None:
            init = "custom"
        else:
            init = "nndsvda" if r <= limit else "random"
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
    if init.startswith("nndsvd") and r > limit:
        raise ValueError(
            f"init={init!r} needs n_components <= min(n_samples, n_features) = {limit}, got "
            f"{r}: use init='random' or 'custom'"
        )
    return init


def penalty_strengths(alpha_W: Any, alpha_H: Any, l1_ratio: Any) -> tuple[float, float, float]:
    """(alpha_W, alpha_H, l1_ratio), alpha_H="same" read as alpha_W."""
    strengths: list[float] = []
    for name, value in (("alpha_W", alpha_W), ("alpha_H", alpha_H), ("l1_ratio", l1_ratio)):
        if name == "alpha_H" and isinstance(value, str) and value == "same":
            strengths.append(strengths[0])
            continue
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            same = ', "same"' if name == "alpha_H" else ""
            raise TypeError(f"{name} must be a real number{same}, got {value!r}")
        number = float(value)
        upper = 1.0 if name == "l1_ratio" else math.inf
        if not (0.0 <= number <= upper and math.isfinite(number)):
            bounds = "from 0 to 1" if name == "l1_ratio" else "a finite number >= 0"
            raise ValueError(f"{name} must be {bounds}, got {value!r}")
        strengths.append(number)
    return strengths[0], strengths[1], strengths[2]


#: scikit-learn's names of its NMF solvers; both minimise the Frobenius objective, which every
#: step here solves exactly, so the name changes nothing.
SOLVERS = ("cd", "mu")


def estimator_options(solver: Any, beta_loss: Any, shuffle: Any) -> None:
    """Refuses what scikit-learn's NMF offers and this one does not do, saying what it does."""
    if not (isinstance(solver, str) and solver in SOLVERS):
        raise ValueError(
            "solver must be 'cd' or 'mu', scikit-learn's names: either way every step is solved "
            f"exactly by non-negative least squares, got {solver!r}"
        )
    frobenius = beta_loss == "frobenius" if isinstance(beta_loss, str) else beta_loss == 2
    if isinstance(beta_loss, bool) or not frobenius:
        raise ValueError(
            f"beta_loss={beta_loss!r} is not supported: this NMF minimises the Frobenius norm "
            "(beta_loss='frobenius' or 2) by exact alternating least squares; scikit-learn's "
            "NMF(solver='mu') fits the other beta-divergences"
        )
    if not isinstance(shuffle, bool | np.bool_):
        raise TypeError(f"shuffle must be True or False, got {shuffle!r}")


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
