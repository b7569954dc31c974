"""The solvers that users would pick instead of ours, each driven the way it is meant to be used.

Every peer gets the same problem (H, C) and solves the same leading rows. `prepare(n)` does the
untimed set-up for the first n rows; `solve()` is what is timed and returns their solutions.
"""

import multiprocessing
import os

import numpy as np
from scipy.optimize import nnls
from workloads import JITTER, least_squares_form, shifted_matrix

from tamso._tamso_native import batched_solve_nonneg_qp


def all_cores():
    return len(os.sched_getaffinity(0))


class Tamso:
    """Ours: the whole batch in one call, rows in parallel on the OpenMP team."""

    def __init__(self, H, C, threads):
        self.H, self.C = H, C

    def prepare(self, n):
        self.rows = self.C[:n]  # a C-contiguous view: read in place

    def solve(self):
        return batched_solve_nonneg_qp(self.H, self.rows, jitter=JITTER)


class ScipyNNLS:
    """SciPy's optimize.nnls per row, on the same Cholesky factor U and right-hand sides z."""

    def __init__(self, H, C, threads):
        self.U, self.Z = least_squares_form(H, C)

    def prepare(self, n):
        self.rows = self.Z[:n]

    def solve(self):
        return np.array([nnls(self.U, z)[0] for z in self.rows])


_pool_factor = None


def _remember_factor(U):
    global _pool_factor
    _pool_factor = U


def _nnls_chunk(Z):
    return np.array([nnls(_pool_factor, z)[0] for z in Z])


class ScipyNNLSPool(ScipyNNLS):
    """The same, spread over a pool of worker processes, one per core (U sent once each)."""

    def __init__(self, H, C, threads):
        super().__init__(H, C, threads)
        self.threads = threads
        context = multiprocessing.get_context("spawn")
        self.pool = context.Pool(threads, initializer=_remember_factor, initargs=(self.U,))

    def prepare(self, n):
        super().prepare(n)
        self.chunks = np.array_split(self.rows, min(len(self.rows), 4 * self.threads))

    def solve(self):
        return np.vstack(self.pool.map(_nnls_chunk, self.chunks))

    def close(self):
        self.pool.terminate()
        self.pool.join()


class DAQP:
    """DAQP: one set-up of the bound-constrained QP, then per row an update of the linear term."""

    def __init__(self, H, C, threads):
        import daqp

        K = H.shape[0]
        self.C = C
        self.model = daqp.Model()
        # min 1/2 x'(2A)x - c'x  s.t.  0 <= x: simple bounds only, no constraint rows.
        exitflag, _ = self.model.setup(
            2.0 * shifted_matrix(H, JITTER),
            -C[0],
            np.zeros((0, K)),
            np.full(K, np.inf),
            np.zeros(K),
        )
        if exitflag < 0:
            raise RuntimeError(f"DAQP set-up failed with exit flag {exitflag}")

    def prepare(self, n):
        self.rows = self.C[:n]

    def solve(self):
        X = np.empty_like(self.rows)
        for i, c in enumerate(self.rows):
            self.model.update(f=-c)
            X[i] = self.model.solve()[0]
        return X


class Quadprog:
    """quadprog's Goldfarb-Idnani solver per row, given the inverse factor (factorized=True)."""

    def __init__(self, H, C, threads):
        from scipy.linalg import solve_triangular

        K = H.shape[0]
        self.C = C
        U, _ = least_squares_form(H, C[:1])
        # G = 2A = R'R with R = sqrt(2) U; quadprog wants R^-1.
        self.R_inverse = solve_triangular(np.sqrt(2.0) * U, np.eye(K), lower=False)
        self.bounds = np.eye(K)
        self.zeros = np.zeros(K)

    def prepare(self, n):
        self.rows = self.C[:n]

    def solve(self):
        import quadprog

        return np.array(
            [
                quadprog.solve_qp(self.R_inverse, c, self.bounds, self.zeros, 0, factorized=True)[0]
                for c in self.rows
            ]
        )


class ProxSuiteBatch:
    """ProxSuite's dense batched solve: a BatchQP of the rows, solved by solve_in_parallel."""

    def __init__(self, H, C, threads):
        from proxsuite import proxqp

        # Each QP of a batch holds its own dense matrices and workspace: about 0.5 GB of them.
        self.max_rows = max(64, 5_000_000 // H.size)
        self.proxqp = proxqp
        self.H2 = 2.0 * shifted_matrix(H, JITTER)
        self.C = C
        self.threads = threads
        K = H.shape[0]
        self.identity, self.lower, self.upper = np.eye(K), np.zeros(K), np.full(K, 1e20)

    def prepare(self, n):
        self.batch = None  # frees the previous batch first
        self.batch = self.proxqp.dense.BatchQP()
        K = self.H2.shape[0]
        for c in self.C[:n]:
            qp = self.batch.init_qp_in_place(K, 0, K)
            qp.settings.eps_abs = 1e-9
            qp.settings.initial_guess = self.proxqp.InitialGuess.NO_INITIAL_GUESS
            qp.init(self.H2, -c, None, None, self.identity, self.lower, self.upper)

    def solve(self):
        # solve_in_parallel sets the calling thread's OpenMP thread count, for everything that
        # runs after it in this process (our module included): it is only ever given the count
        # that the process runs with anyway.
        self.proxqp.dense.solve_in_parallel(self.batch, num_threads=self.threads)
        return np.array([self.batch.get(i).results.x for i in range(self.batch.size())])


def proxsuite_has_batches():
    try:
        from proxsuite import proxqp
    except ImportError:
        return False
    return hasattr(proxqp.dense, "BatchQP") and hasattr(proxqp.dense, "solve_in_parallel")
