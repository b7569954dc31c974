"""The products of a least-squares step, formed so that no BLAS thread spins beside a solve.

NumPy's OpenBLAS keeps its threads busy-waiting for a while after each multi-threaded product.
A batched solve that starts then shares the cores with them: measured on 15 cores, an
alternating NMF step of 200 000 rows at rank 20 took 1.35× as long after a default product
(1.9× on 36 000 × 64 at rank 16), and limiting BLAS to one thread around the solve alone does
not help, since the threads that already spin keep spinning. Limiting BLAS to one thread
around the products instead removes the spin but makes a large product several times slower.
What keeps both fast: each product is cut into fixed blocks of rows, every block a
single-threaded BLAS call, the blocks shared among a pool of Python threads, which sleep when
they have nothing to do. The blocks do not depend on the number of threads, and partial sums
are added in block order, so the results are the same bits on any machine size.
"""

import os
import types
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager

import numpy as np
import numpy.typing as npt
from threadpoolctl import ThreadpoolController  # type: ignore[import-untyped]

Matrix = npt.NDArray[np.float64]

#: Rows per block: large enough for BLAS to run at speed, small enough to share a few
#: thousand rows among all cores.
BLOCK_ROWS = 1024


class ProductTeam:
    """Threads that form products block by block, each block on single-threaded BLAS.

    Owns its threads: use it as a context manager, for the length of one computation. Threads
    are not kept between calls of the package's functions, so a forked child never inherits a
    pool whose threads it does not have.
    """

    def __init__(self, threads: int | None = None) -> None:
        self._threads = threads or os.process_cpu_count() or 1
        self._pool: ThreadPoolExecutor | None = None
        self._blas = ThreadpoolController()

    def __enter__(self) -> "ProductTeam":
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

    @contextmanager
    def one_blas_thread(self) -> Iterator[None]:
        """BLAS limited to one thread for the block it encloses (e.g. around LAPACK)."""
        with self._blas.limit(limits=1, user_api="blas"):
            yield

    def each_block(self, rows: int, work: Callable[[slice], None]) -> None:
        """work(rows) for every block of BLOCK_ROWS rows of ``rows``, on one BLAS thread each;
        returns when all are done, raising the first failure."""
        slices = [slice(s, min(s + BLOCK_ROWS, rows)) for s in range(0, rows, BLOCK_ROWS)]
        with self.one_blas_thread():
            if len(slices) <= 1 or self._pool is None:
                for block in slices:
                    work(block)
            else:
                # list() waits for every block and raises the first failure.
                list(self._pool.map(work, slices))

    def times(self, A: Matrix, B: Matrix) -> Matrix:
        """A @ B, for A of many rows and a small B."""
        out = np.empty((A.shape[0], B.shape[1]))

        def block(rows: slice) -> None:
            np.matmul(A[rows], B, out=out[rows])

        self.each_block(A.shape[0], block)
        return out

    def cross(self, A: Matrix, B: Matrix) -> Matrix:
        """A.T @ B, for A and B of the same many rows: a sum over blocks of rows."""
        starts = range(0, A.shape[0], BLOCK_ROWS)
        partial = np.zeros((len(starts), A.shape[1], B.shape[1]))

        def block(rows: slice) -> None:
            np.matmul(A[rows].T, B[rows], out=partial[rows.start // BLOCK_ROWS])

        self.each_block(A.shape[0], block)
        total: Matrix = partial.sum(axis=0)
        return total

    def inner(self, A: Matrix, B: Matrix) -> float:
        """<A, B>, the sum of A * B, for matrices of the same shape (BLAS's dot on large
        vectors is multi-threaded too)."""
        starts = range(0, A.shape[0], BLOCK_ROWS)
        partial = np.zeros(len(starts))

        def block(rows: slice) -> None:
            partial[rows.start // BLOCK_ROWS] = np.vdot(A[rows], B[rows])

        self.each_block(A.shape[0], block)
        return float(partial.sum())

    def small(self, A: Matrix, B: Matrix) -> Matrix:
        """A @ B for small operands, on one BLAS thread."""
        with self.one_blas_thread():
            out: Matrix = A @ B
        return out


def row_step_products(team: ProductTeam, Y: Matrix, F: Matrix) -> tuple[Matrix, Matrix]:
    """(F F', Y F') for the rows x_i minimising ||y_i - x_i F||² for every row y_i of Y, with F
    small (rank × columns of Y). ``solve_nonneg_qp_batch`` takes G = F F' and C = 2 Y F'."""
    return team.small(F, F.T), team.times(Y, F.T)


def column_step_products(team: ProductTeam, Y: Matrix, A: Matrix) -> tuple[Matrix, Matrix]:
    """(A'A, Y'A) for the x_j minimising ||y_j - A x_j||² for every column y_j of Y, with A of
    Y's many rows. ``solve_nonneg_qp_batch`` takes G = A'A and C = 2 Y'A."""
    return team.cross(A, A), team.cross(Y, A)
