from typing import Any, Protocol, SupportsFloat, SupportsIndex, SupportsInt, overload

import numpy as np
import numpy.typing as npt

__all__ = ["solve_nonneg_qp_batch"]

class _DaskArray(Protocol):
    """What tells a Dask array apart: the graph it computes from."""

    def __dask_graph__(self) -> Any: ...

@overload
def solve_nonneg_qp_batch[Lazy: _DaskArray](
    H: npt.ArrayLike,
    C: Lazy,
    jitter: SupportsFloat | SupportsIndex = 1e-10,
    max_outer_iter: SupportsInt | SupportsIndex = 200,
    tol: SupportsFloat | SupportsIndex = 1e-10,
) -> Lazy: ...
@overload
def solve_nonneg_qp_batch(
    H: npt.ArrayLike,
    C: npt.ArrayLike,
    jitter: SupportsFloat | SupportsIndex = 1e-10,
    max_outer_iter: SupportsInt | SupportsIndex = 200,
    tol: SupportsFloat | SupportsIndex = 1e-10,
) -> npt.NDArray[np.float64]: ...
