"""The products of a least-squares step, formed so that no BLAS thread spins beside a solve.

NumPy's OpenBLAS keeps its threads busy-waiting for a while after each multi-threaded product.
A batched solve that starts then shares the cores with them: measured on 15 cores, a W step
of 200 000 rows at rank 20 took 123 ms after a default product against 51 ms without it, and
limiting BLAS to one thread around the solve alone does not help, since the threads that
already spin keep spinning. Products of many rows are therefore formed by the native module,
in fixed blocks of 1024 rows on the solver's own pool of threads, which sleep when they have
nothing to do; partial sums are added in block order, so the results are the same bits on any
number of threads. Small products run on NumPy with BLAS limited to one thread.
"""

from collections.abc import Iterator
from contextlib import contextmanager

import numpy as np
import numpy.typing as npt
from threadpoolctl import ThreadpoolController  # type: ignore[import-untyped]

from tamso._tamso_gram import row_block_cross, row_block_inner, row_block_times

Matrix = npt.NDArray[np.float64]

_blas = ThreadpoolController()


@contextmanager
def one_blas_thread() -> Iterator[None]:
    """BLAS limited to one thread for the block it encloses (e.g. around LAPACK)."""
    with _blas.limit(limits=1, user_api="blas"):
        yield


#: A @ B, for A of many rows and a small B.
times = row_block_times
#: A.T @ B, for A and B of the same many rows.
cross = row_block_cross
#: <A, B>, the sum of A * B, for matrices of the same shape.
inner = row_block_inner


def small(A: Matrix, B: Matrix) -> Matrix:
    """A @ B for small operands, on one BLAS thread."""
    with one_blas_thread():
        out: Matrix = A @ B
    return out
