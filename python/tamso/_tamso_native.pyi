"""Native (C++) accelerator for tamso.solvers.solve_nonneg_qp_batch"""

import typing

import numpy
import numpy.typing

def batched_solve_nonneg_qp(
    H: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    C: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    jitter: typing.SupportsFloat | typing.SupportsIndex = 1e-10,
    max_outer_iter: typing.SupportsInt | typing.SupportsIndex = 200,
    tol: typing.SupportsFloat | typing.SupportsIndex = 1e-10,
) -> numpy.typing.NDArray[numpy.float64]:
    """Solve min_x x'Hx - c'x s.t. x>=0 for every row c of C, sharing H's Cholesky factor."""
