"""The solvers that users would pick instead of ours, each driven the way it is meant to be used.

Every peer gets the same problem (H, C) and solves the same leading rows. `prepare(n)` does the
untimed set-up for the first n rows (at most `max_rows`); `solve()` is what is timed and returns
their solutions. `thread_limit()` is entered around all of a peer's calls, timed or not, so that
it runs on the thread count that its figure claims whatever the process's defaults;
`busy_counter()` counts what was busy in the timed calls and `team()` adds what else was
measured, for thread_team.check.
"""

import contextlib
import inspect
import multiprocessing
import os

import numpy as np
from thread_team import ONE_THREAD, BusyCounter, openmp_limit, openmp_settings
from threadpoolctl import threadpool_info
from workloads import JITTER

from tamso._tamso_native import batched_solve_nonneg_qp
from tamso.solvers import solve_nonneg_qp_batch
from tamso.testing import least_squares_form, shifted_matrix


def all_cores():
    return len(os.sched_getaffinity(0))


class Peer:
    """What every solver shares: no limit of its own, one busy thread, nothing else measured."""

    # The jitter is absolute, as the peers take it.
    relative_jitter = False

    def __init__(self, H, C, threads):
        self.C, self.threads = C, threads
        self.max_rows = len(C)

    @classmethod
    def unavailable(cls):
        """Why the solver cannot run here, or None."""

    def prepare(self, n):
        self.rows = self.C[:n]

    def thread_limit(self):
        return contextlib.nullcontext()

    def busy_counter(self):
        return BusyCounter()

    def team(self):
        return {}


class Tamso(Peer):
    """Ours, the shipped method: the whole batch in one call, rows in parallel on the OpenMP
    team, which is held to `threads` for this thread of the process."""

    def __init__(self, H, C, threads):
        super().__init__(H, C, threads)
        self.H = H

    def prepare(self, n):
        self.rows = self.C[:n]  # a C-contiguous view: read in place

    def thread_limit(self):
        return openmp_limit(self.threads)

    def team(self):
        return {"openmp": openmp_settings()}

    def solve(self):
        return batched_solve_nonneg_qp(self.H, self.rows, jitter=JITTER)


GRAM_METHOD = "gram_updates"


def gram_unavailable():
    """Why the Gram-space method cannot be timed in this build, or None."""
    try:
        import tamso._tamso_gram  # noqa: F401
    except ImportError as error:
        return f"tamso._tamso_gram cannot be imported ({error})"
    if "method" not in inspect.signature(solve_nonneg_qp_batch).parameters:
        return "tamso.solvers.solve_nonneg_qp_batch has no method argument"
    return None


class TamsoGram(Tamso):
    """Ours, the Gram-space method with factor updates, through the public function (which
    chooses its iteration cap)."""

    # Its jitter is relative to H's diagonal: optimality is measured for the problem it solves.
    relative_jitter = True

    @classmethod
    def unavailable(cls):
        return gram_unavailable()

    def solve(self):
        return solve_nonneg_qp_batch(self.H, self.rows, jitter=JITTER, method=GRAM_METHOD)


class ScipyNNLS(Peer):
    """SciPy's optimize.nnls per row, on the same Cholesky factor U and right-hand sides z."""

    def __init__(self, H, C, threads):
        super().__init__(H, C, threads)
        self.U, self.Z = least_squares_form(H, C, JITTER)

    def prepare(self, n):
        self.rows = self.Z[:n]

    def solve(self):
        from scipy.optimize import nnls

        return np.array([nnls(self.U, z)[0] for z in self.rows])


_pool_factor = None


def what_this_process_sees():
    """This process's id, CPUs, OpenMP settings and BLAS threads: what a child reports."""
    blas = [r["num_threads"] for r in threadpool_info() if r["user_api"] == "blas"]
    return {
        "pid": os.getpid(),
        "cpus": len(os.sched_getaffinity(0)),
        "openmp": openmp_settings(),
        "blas_threads": max(blas, default=1),
    }


def _start_worker(U, views):
    global _pool_factor
    _pool_factor = U
    views.put(what_this_process_sees())


def _nnls_chunk(Z):
    from scipy.optimize import nnls

    return np.array([nnls(_pool_factor, z)[0] for z in Z])


class ScipyNNLSPool(ScipyNNLS):
    """The same, spread over a pool of one-thread worker processes, one per core (U sent once
    each). Each worker reports what it sees when it starts."""

    def __init__(self, H, C, threads):
        super().__init__(H, C, threads)
        context = multiprocessing.get_context("spawn")
        views = context.Queue()
        saved = {name: os.environ.get(name) for name in ONE_THREAD}
        os.environ.update(ONE_THREAD)  # the workers' environment, read as they start
        try:
            self.pool = context.Pool(threads, initializer=_start_worker, initargs=(self.U, views))
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value
        self.views = [views.get(timeout=120) for _ in range(threads)]

    def prepare(self, n):
        super().prepare(n)
        self.chunks = np.array_split(self.rows, min(len(self.rows), 4 * self.threads))

    def busy_counter(self):
        return BusyCounter(pids=[view["pid"] for view in self.views])

    def team(self):
        return {"processes": len(self.views), "children": self.views}

    def solve(self):
        return np.vstack(self.pool.map(_nnls_chunk, self.chunks))


class DAQP(Peer):
    """DAQP: one set-up of the bound-constrained QP, then per row an update of the linear term."""

    def __init__(self, H, C, threads):
        import daqp

        super().__init__(H, C, threads)
        K = H.shape[0]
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

    def solve(self):
        X = np.empty_like(self.rows)
        for i, c in enumerate(self.rows):
            self.model.update(f=-c)
            X[i] = self.model.solve()[0]
        return X


class Quadprog(Peer):
    """quadprog's Goldfarb-Idnani solver per row, given the inverse factor (factorized=True)."""

    def __init__(self, H, C, threads):
        from scipy.linalg import solve_triangular

        super().__init__(H, C, threads)
        K = H.shape[0]
        U, _ = least_squares_form(H, C[:1], JITTER)
        # G = 2A = R'R with R = sqrt(2) U; quadprog wants R^-1.
        self.R_inverse = solve_triangular(np.sqrt(2.0) * U, np.eye(K), lower=False)
        self.bounds = np.eye(K)
        self.zeros = np.zeros(K)

    def solve(self):
        import quadprog

        return np.array(
            [
                quadprog.solve_qp(self.R_inverse, c, self.bounds, self.zeros, 0, factorized=True)[0]
                for c in self.rows
            ]
        )


class ProxSuiteBatch(Peer):
    """ProxSuite's dense batched solve: a BatchQP of the rows, solved by solve_in_parallel."""

    def __init__(self, H, C, threads):
        from proxsuite import proxqp

        super().__init__(H, C, threads)
        # Each QP of a batch holds its own dense matrices and workspace: about 0.5 GB of them.
        self.max_rows = max(64, 5_000_000 // H.size)
        self.proxqp = proxqp
        self.H2 = 2.0 * shifted_matrix(H, JITTER)
        K = H.shape[0]
        self.identity, self.lower, self.upper = np.eye(K), np.zeros(K), np.full(K, 1e20)

    @classmethod
    def unavailable(cls):
        try:
            from proxsuite import proxqp
        except ImportError as error:
            return f"proxsuite cannot be imported ({error})"
        if not (hasattr(proxqp.dense, "BatchQP") and hasattr(proxqp.dense, "solve_in_parallel")):
            return "this proxsuite has no dense BatchQP or solve_in_parallel"
        return None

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
        # runs after it in this process; ours set their own limit around their calls.
        self.proxqp.dense.solve_in_parallel(self.batch, num_threads=self.threads)
        return np.array([self.batch.get(i).results.x for i in range(self.batch.size())])


# The solvers of each kind of figure, by name: on one thread and on all cores, each figure in
# worker processes of its own.
ONE_THREAD_SOLVERS = {
    "tamso": Tamso,
    "tamso-gram": TamsoGram,
    "scipy-nnls": ScipyNNLS,
    "daqp": DAQP,
    "quadprog": Quadprog,
    "proxsuite-batch": ProxSuiteBatch,
}
ALL_CORE_SOLVERS = {
    "tamso": Tamso,
    "tamso-gram": TamsoGram,
    "scipy-nnls-pool": ScipyNNLSPool,
    "proxsuite-batch": ProxSuiteBatch,
}
OURS = ("tamso", "tamso-gram")
