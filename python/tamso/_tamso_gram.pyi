"""Native (C++) Gram-space method for tamso.solvers.solve_nonneg_qp_batch"""

import collections.abc
import enum
import typing

import numpy
import numpy.typing

DEFAULT_JITTER: float
DEFAULT_MAX_OUTER_ITER: int
DEFAULT_TOL: float
MESSAGES: dict[str, str]

class RowStatus(enum.IntEnum):
    CONVERGED = 0
    CAP_FALLBACK = 1
    CHECK_FALLBACK = 2
    NON_FINITE = 3
    UNBOUNDED = 4
    OVERFLOW = 5

class RowPath(enum.IntEnum):
    NONE = 0
    WARM = 1
    PRIMAL_FROM_UNCONSTRAINED = 2
    PRIMAL_FROM_EMPTY = 3
    DUAL = 4
    DUAL_GIVEN_UP = 5

def batched_solve_nonneg_qp_gram(
    H: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    C: typing.Annotated[numpy.typing.ArrayLike, numpy.float32 | numpy.float64],
    X0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32 | numpy.float64] | None,
    jitter: typing.SupportsFloat | typing.SupportsIndex | None,
    max_iter: typing.SupportsInt | typing.SupportsIndex,
    tol: typing.SupportsFloat | typing.SupportsIndex,
    *,
    progress: collections.abc.Callable[[int, int], None] | None = None,
) -> tuple[
    numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.float64],
    numpy.typing.NDArray[numpy.int32],
    numpy.typing.NDArray[numpy.int8],
    numpy.typing.NDArray[numpy.int8],
]:
    """Solve min_x x'Hx + jitter x'diag(H)x - c'x s.t. x>=0 for every row c of C by an active set in Gram space (jitter None: the ridge of needed_ridge(H)); return X (float32 for a float32 C, read in place, each row solved in float64), each row's iterations, its status and its start path. progress(rows_done, n_rows), if given, is called every few tens of milliseconds while the rows are solved and once at the end; what it raises ends the call."""

def batched_solve_nonneg_qp_gram_sum_to_one(
    H: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    C: typing.Annotated[numpy.typing.ArrayLike, numpy.float32 | numpy.float64],
    X0: typing.Annotated[numpy.typing.ArrayLike, numpy.float32 | numpy.float64] | None,
    jitter: typing.SupportsFloat | typing.SupportsIndex | None,
    max_iter: typing.SupportsInt | typing.SupportsIndex,
    tol: typing.SupportsFloat | typing.SupportsIndex,
    *,
    progress: collections.abc.Callable[[int, int], None] | None = None,
) -> tuple[
    numpy.typing.NDArray[numpy.float32] | numpy.typing.NDArray[numpy.float64],
    numpy.typing.NDArray[numpy.int32],
    numpy.typing.NDArray[numpy.int8],
    numpy.typing.NDArray[numpy.int8],
]:
    """Solve min_x x'Hx + jitter x'diag(H)x - c'x s.t. x>=0, sum(x)=1 for every row c of C by an active set in Gram space with the equality (jitter None: the ridge of needed_ridge(H)); return X (float32 for a float32 C, read in place, each row solved in float64), each row's iterations, its status and its start path. progress as for batched_solve_nonneg_qp_gram."""

def needed_ridge(
    H: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
) -> float:
    """The relative ridge that either solver adds to H's diagonal when its jitter is None: 0.0 where H scaled to a unit diagonal, D H D, is positive definite with a smallest eigenvalue of at least DEFAULT_JITTER (bounded below by 1/trace((D H D)^-1)), else DEFAULT_JITTER."""

def row_block_times(
    A: typing.Annotated[numpy.typing.ArrayLike, numpy.float32 | numpy.float64],
    B: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
) -> numpy.typing.NDArray[numpy.float64]:
    """A @ B for A of many rows (float32 read in place) and a small B, on the solver's threads; a row's entries are the same bits wherever it lies in A and on any number of threads."""

def row_block_cross(
    A: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    B: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
) -> numpy.typing.NDArray[numpy.float64]:
    """A.T @ B for A and B of the same many rows, on the solver's threads, summed over the rows in an order fixed by the shapes: the same bits on any number of threads."""

def row_block_inner(
    A: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    B: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
) -> float:
    """The sum of A * B for A and B of the same shape, on the solver's threads, summed in an order fixed by the shapes."""

def row_block_residual_norms(
    X: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    A: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    B: typing.Annotated[numpy.typing.ArrayLike, numpy.float32 | numpy.float64],
) -> numpy.typing.NDArray[numpy.float64]:
    """||A x - b|| for every row x of X and b of B (float32 read in place), on the solver's threads; a row's norm is the same bits wherever it lies and on any number of threads."""
