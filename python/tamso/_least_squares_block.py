"""One block of rows of the least-squares front door: its products C = 2 B A, formed block by
block on single-threaded BLAS, the batch solve, and the residuals. Shared by the in-memory and
the Dask path."""

import os
import types
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np

from tamso._gram_products import Matrix, one_blas_thread
from tamso._least_squares_design import Design
from tamso._qp_batch import solve_nonneg_qp_batch
from tamso._residual_range import norms_in_range

#: Partial blocks of rows are padded with zero rows to a whole number of these. BLAS computes
#: a product's rows in groups (its kernel's unroll, 4 to 16 rows on x86); a row of a partial
#: group takes another code path and may get other bits. Padded this way, a row's products
#: have the same bits wherever it lies in the batch, so a Dask batch matches the in-memory call.
ROW_GROUP = 32
#: Rows per block of B: large enough for BLAS to run at speed, small enough to share a few
#: thousand rows among all cores.
BLOCK_ROWS = 1024


class BlockTeam:
    """Python threads that form a block's products block by block of B's rows, each on
    single-threaded BLAS, so that no BLAS thread spins beside the solve. B's rows are widened
    to float64 a block at a time, so a float32 B is never copied whole.

    Owns its threads: use it as a context manager, for the length of one call. Threads are not
    kept between calls, so a forked child never inherits a pool whose threads it does not have.
    """

    def __init__(self, threads: int | None = None) -> None:
        self._threads = threads or os.process_cpu_count() or 1
        self._pool: ThreadPoolExecutor | None = None

    def __enter__(self) -> "BlockTeam":
        self._pool = ThreadPoolExecutor(self._threads, thread_name_prefix="tamso-products")
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        trace: types.TracebackType | None,
    ) -> None:
        if self._pool is not None:
            self._pool.shutdown()
            self._pool = None

    def each_block(self, rows: int, work: Callable[[slice], None]) -> None:
        """work(rows) for every block of BLOCK_ROWS rows of ``rows``, on one BLAS thread each;
        returns when all are done, raising the first failure."""
        slices = [slice(s, min(s + BLOCK_ROWS, rows)) for s in range(0, rows, BLOCK_ROWS)]
        with one_blas_thread():
            if len(slices) <= 1 or self._pool is None:
                for block in slices:
                    work(block)
            else:
                # list() waits for every block and raises the first failure.
                list(self._pool.map(work, slices))


def solve_block(
    team: BlockTeam,
    design: Design,
    B: Any,
    X0: Any,
    dtype: Any,
    options: dict[str, Any],
    return_residuals: bool,
) -> list[Any]:
    """[X, residuals if asked, info if asked] for the rows of an in-memory B."""
    C = linear_terms(team, B, design.products)
    # The rows are solved in the design's variables y = x / scale.
    Y0 = None if X0 is None else X0 / design.scale
    solved = solve_nonneg_qp_batch(design.H, C, **options, X0=Y0)
    del C
    Y, info = solved if options["return_info"] else (solved, None)
    Y *= design.scale  # x = y * scale, in place: Y is this call's own
    X = Y.astype(dtype, copy=False)
    parts = [X]
    if return_residuals:
        norms = norms_in_range(
            residual_norms(team, design.A, B, X),
            X,
            design.A,
            B,
            lambda X_rows, B_rows: residual_norms(team, design.A, B_rows, X_rows),
        )
        parts.append(norms.astype(dtype, copy=False))
    if info is not None:
        parts.append(info)
    return parts


def linear_terms(team: BlockTeam, B: Any, A: Matrix) -> Matrix:
    """C = 2 B A in float64, block by block."""
    C = np.empty((B.shape[0], A.shape[1]))

    def block(rows: slice) -> None:
        product = np.matmul(_float64_rows(B, rows), A)
        np.multiply(product[: rows.stop - rows.start], 2.0, out=C[rows])

    team.each_block(B.shape[0], block)
    return C


def residual_norms(team: BlockTeam, A: Matrix, B: Any, X: Any) -> Matrix:
    """||A x - b|| for every row x of X and b of B, in float64, block by block."""
    norms = np.empty(B.shape[0])

    def block(rows: slice) -> None:
        residual = np.matmul(_float64_rows(X, rows), A.T)
        residual -= _float64_rows(B, rows)
        # A sum of squares out of range is computed again by norms_in_range.
        with np.errstate(over="ignore"):
            norms[rows] = np.linalg.norm(residual[: rows.stop - rows.start], axis=1)

    team.each_block(B.shape[0], block)
    return norms


def _float64_rows(M: Any, rows: slice) -> Matrix:
    """M's rows as a C-contiguous float64 block, padded with zero rows to whole groups."""
    n = rows.stop - rows.start
    padded = -(-n // ROW_GROUP) * ROW_GROUP
    block = M[rows]
    if padded == n and block.dtype == np.float64 and block.flags.c_contiguous:
        return block  # type: ignore[no-any-return]
    out = np.zeros((padded, M.shape[1]))
    out[:n] = block
    return out
