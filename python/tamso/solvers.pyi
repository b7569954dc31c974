import enum
from typing import Literal, NamedTuple, SupportsFloat, SupportsIndex, overload

import dask.array
import numpy as np
import numpy.typing as npt

__all__ = ["METHODS", "RowStatus", "SolveInfo", "solve_nonneg_qp_batch"]

METHODS: tuple[Literal["factor_qr"], Literal["gram_updates"]]

_Method = Literal["factor_qr", "gram_updates"]

class RowStatus(enum.IntEnum):
    CONVERGED = 0
    CAP_FALLBACK = 1
    CHECK_FALLBACK = 2
    NON_FINITE = 3
    UNBOUNDED = 4
    OVERFLOW = 5

class SolveInfo[Rows](NamedTuple):
    iterations: Rows
    status: Rows

@overload
def solve_nonneg_qp_batch(
    H: npt.ArrayLike,
    C: dask.array.Array,
    jitter: SupportsFloat | SupportsIndex = 1e-10,
    max_outer_iter: SupportsIndex | None = None,
    tol: SupportsFloat | SupportsIndex = 1e-10,
    *,
    method: _Method = "factor_qr",
    X0: npt.ArrayLike | dask.array.Array | None = None,
    return_info: Literal[False] = False,
    sum_to_one: bool = False,
    progress: bool = False,
) -> dask.array.Array: ...
@overload
def solve_nonneg_qp_batch(
    H: npt.ArrayLike,
    C: dask.array.Array,
    jitter: SupportsFloat | SupportsIndex = 1e-10,
    max_outer_iter: SupportsIndex | None = None,
    tol: SupportsFloat | SupportsIndex = 1e-10,
    *,
    method: _Method = "factor_qr",
    X0: npt.ArrayLike | dask.array.Array | None = None,
    return_info: Literal[True],
    sum_to_one: bool = False,
    progress: bool = False,
) -> tuple[dask.array.Array, SolveInfo[dask.array.Array]]: ...
@overload
def solve_nonneg_qp_batch(
    H: npt.ArrayLike,
    C: npt.ArrayLike,
    jitter: SupportsFloat | SupportsIndex = 1e-10,
    max_outer_iter: SupportsIndex | None = None,
    tol: SupportsFloat | SupportsIndex = 1e-10,
    *,
    method: _Method = "factor_qr",
    X0: npt.ArrayLike | None = None,
    return_info: Literal[False] = False,
    sum_to_one: bool = False,
    progress: bool = False,
) -> npt.NDArray[np.float64]: ...
@overload
def solve_nonneg_qp_batch(
    H: npt.ArrayLike,
    C: npt.ArrayLike,
    jitter: SupportsFloat | SupportsIndex = 1e-10,
    max_outer_iter: SupportsIndex | None = None,
    tol: SupportsFloat | SupportsIndex = 1e-10,
    *,
    method: _Method = "factor_qr",
    X0: npt.ArrayLike | None = None,
    return_info: Literal[True],
    sum_to_one: bool = False,
    progress: bool = False,
) -> tuple[npt.NDArray[np.float64], SolveInfo[npt.NDArray[np.integer]]]: ...
