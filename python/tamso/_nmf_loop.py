"""The alternating loop of the NMF, over a backend that holds Y and the tall factor W.

W is first solved given the start's H; each iteration then solves H exactly given W, then W
exactly given H (non-negative least squares, `method="gram_updates"`, warm-started from the
factor it replaces). The error of every iterate comes from products that the steps form
anyway: ||Y - WH||² = ||Y||² - 2<YH', W> + <W'W, HH'>, with YH', HH' and W'W from the W step
that made W; the W step also forms the H step's Y'W, in the same pass over Y.
"""

import contextlib
import math
import time
from typing import Any, NamedTuple, Protocol, cast

import numpy as np
import numpy.typing as npt

from tamso._arguments import outer_iteration_cap
from tamso._methods import DEFAULT_TOL, Settings, solve_block
from tamso._nmf_data import column_step_products, data_times, residual_rows
from tamso._nmf_penalty import NONE, FactorPenalty, Penalty
from tamso._products import cross, inner, times
from tamso._progress_bar import IterationsProgressBar

Matrix = npt.NDArray[np.float64]


class NMFInfo(NamedTuple):
    """How an NMF went. Entry k of each array is after k iterations; entry 0 is the start, with
    W solved given the starting H."""

    #: Iterations done (an iteration updates H, then W).
    n_iter: int
    #: ||Y - WH||_F / ||Y||_F (0 for Y = 0).
    errors: npt.NDArray[np.float64]
    #: ||projected gradient of ½||Y - WH||² with respect to H||_F, a measure of how far the
    #: iterate is from a stationary point: the gradient's W part is zero up to the solver's
    #: tolerance, W being solved exactly given H.
    gradient_norms: npt.NDArray[np.float64]
    #: Seconds since the call began, including the checks and the starting factors.
    seconds: npt.NDArray[np.float64]
    #: ||Y||_F, to turn the relative errors into absolute ones.
    data_norm: float
    #: sqrt(||Y - WH||² + 2 penalty(W, H)) / ||Y||_F, the objective that the iterations
    #: decrease, in the units of ``errors`` (equal to them without alpha_W and alpha_H); the
    #: stopping rule measures its decrease.
    penalised_errors: npt.NDArray[np.float64]


class StepProducts(NamedTuple):
    """What a W step leaves for the error and for the H step that follows it."""

    #: <YH', W> for the W solved.
    cross: float
    #: W'W.
    WW: Matrix
    #: Y'W.
    YtW: Matrix
    #: The sums of W's columns, for the L1 penalty.
    column_sums: Matrix


class Backend[Tall](Protocol):
    """Y and the operations on it that involve its many rows; W is of type Tall."""

    def step(
        self, W: Tall, H: Matrix, HH: Matrix, penalty: FactorPenalty
    ) -> tuple[Tall, StepProducts]:
        """W solved given H under ``penalty``, from W, and the products of the W solved, formed
        while Y's rows are at hand (on a cluster, in the same task)."""
        ...

    def residual(self, W: Tall, H: Matrix) -> float:
        """||Y - WH||², formed directly."""
        ...


def projected(gradient: Matrix, x: Matrix) -> Matrix:
    """∇ᴾ for x >= 0: the gradient where x > 0, its negative part where x = 0."""
    return np.where(x > 0, gradient, np.minimum(gradient, 0.0))


def solve_step(G: Matrix, linear: Matrix, start: Matrix | None, penalty: FactorPenalty) -> Matrix:
    """Rows x >= 0 minimising ½ x'Gx - linear'x + ``penalty``, from ``start``."""
    return solve_doubled_step(G, 2.0 * linear, start, penalty)


def solve_doubled_step(
    G: Matrix, doubled: Matrix, start: Matrix | None, penalty: FactorPenalty
) -> Matrix:
    """``solve_step`` given twice its linear term, the solver's C, which the products can form
    as it is: the steps' operands are the package's own, float64 and of matching shapes, and go
    to the solver without the front door's checks and copies (solve_nonneg_qp_batch's defaults,
    method="gram_updates")."""
    G, doubled = penalty.regularised(G, doubled, linear_scale=2.0)
    # No jitter: the solver's own choice of the ridge, as solve_nonneg_qp_batch's default.
    settings = Settings(
        "gram_updates", None, outer_iteration_cap(None, G.shape[0]), DEFAULT_TOL, False
    )
    # float64 rows give float64 rows.
    return cast(Matrix, solve_block(G, doubled, start, settings)[0])


class InMemory:
    """A NumPy Y, or a SciPy CSR one."""

    def __init__(self, Y: Any) -> None:
        self.Y = Y

    def step(
        self, W: Matrix, H: Matrix, HH: Matrix, penalty: FactorPenalty
    ) -> tuple[Matrix, StepProducts]:
        # HH comes with H: only Y H' needs Y, formed doubled as the solver takes it (exactly
        # twice, by a power of two).
        YH2 = data_times(self.Y, 2.0 * H.T)
        W = solve_doubled_step(HH, YH2, W, penalty)
        WW, YtW = column_step_products(self.Y, W)
        # Only the L1 penalty needs the sums of W's columns.
        sums = W.sum(axis=0) if penalty.l1 else np.zeros(W.shape[1])
        return W, StepProducts(0.5 * inner(YH2, W), WW, YtW, sums)

    def residual(self, W: Matrix, H: Matrix) -> float:
        total = 0.0
        step = max(1, RESIDUAL_ENTRIES // self.Y.shape[1])
        for start in range(0, self.Y.shape[0], step):
            R = residual_rows(self.Y, slice(start, start + step), W, H)
            total += inner(R, R)
        return total


#: Entries of Y - WH formed at a time for its norm (8 MiB).
RESIDUAL_ENTRIES = 1 << 20
#: Below this fraction of ||Y||², ||Y - WH||² from Gram products is mostly the rounding of
#: their difference (about 1e-15 ||Y||²) and is formed directly instead: a fit near 1e-8
#: relative was reported as 0, exact, and stopped the loop.
CANCELLATION = 1e-8


#: Iterations over which the stopping rule measures the error's decrease.
WINDOW = 10


def penalty_cost(penalty: Penalty, products: StepProducts, Ht: Matrix, HH: Matrix) -> float:
    """penalty(W, H), from the W step's products and H'; 0 without a penalty."""
    if penalty == NONE:
        return 0.0
    cost = penalty.W.cost(float(products.column_sums.sum()), float(np.trace(products.WW)))
    return cost + penalty.H.cost(float(Ht.sum()), float(np.trace(HH)))


def h_gradient_norm(products: StepProducts, Ht: Matrix, penalty: FactorPenalty) -> float:
    """||∇ᴾ_H||_F, from its transpose H' W'W - Y'W + the penalty's gradient."""
    gradient = projected(times(Ht, products.WW) - products.YtW + penalty.gradient(Ht), Ht)
    return math.sqrt(inner(gradient, gradient))


def stalled(errors: list[float], tol: float) -> bool:
    """Whether the (penalised) relative error fell by no more than tol times its first value
    over the last WINDOW iterations (with tol > 0), or is zero: Y is then fitted exactly."""
    k = len(errors) - 1
    if errors[-1] == 0.0:
        return True
    return tol > 0 and k >= WINDOW and errors[k - WINDOW] - errors[k] <= tol * errors[0]


def alternate[Tall](
    backend: Backend[Tall],
    W: Tall,
    H: Matrix,
    y_sq_norm: float,
    penalty: Penalty,
    max_iter: int,
    tol: float,
    verbose: bool,
    started: float,
) -> tuple[Tall, Matrix, NMFInfo]:
    """W solved given H, then alternating exact steps until ``stalled`` or max_iter
    iterations."""
    # H is kept as H' (m × r, rows contiguous): the H step solves and returns its rows, and
    # every product with it (Y H', H H' and the gradient) reads them in place.
    Ht = np.ascontiguousarray(H.T)
    HH = cross(Ht, Ht)
    W, products = backend.step(W, Ht.T, HH, penalty.W)
    errors: list[float] = []
    penalised: list[float] = []
    norms: list[float] = []
    seconds: list[float] = []
    with IterationsProgressBar() if verbose else contextlib.nullcontext() as bar:
        for iteration in range(max_iter + 1):
            fit = y_sq_norm - 2.0 * products.cross + inner(products.WW, HH)
            if fit < CANCELLATION * y_sq_norm:
                fit = backend.residual(W, Ht.T)
            cost = penalty_cost(penalty, products, Ht, HH)
            errors.append(math.sqrt(fit / y_sq_norm) if y_sq_norm > 0 else 0.0)
            penalised.append(math.sqrt((fit + 2.0 * cost) / y_sq_norm) if y_sq_norm > 0 else 0.0)
            norms.append(h_gradient_norm(products, Ht, penalty.H))
            seconds.append(time.perf_counter() - started)
            last = iteration == max_iter or stalled(penalised, tol)
            if bar is not None:
                bar(iteration, max_iter, errors[-1], last)
            if last:
                break
            Ht = solve_doubled_step(products.WW, 2.0 * products.YtW, Ht, penalty.H)
            HH = cross(Ht, Ht)
            W, products = backend.step(W, Ht.T, HH, penalty.W)
    H = np.ascontiguousarray(Ht.T)
    info = NMFInfo(
        iteration,
        np.array(errors),
        np.array(norms),
        np.array(seconds),
        math.sqrt(y_sq_norm),
        np.array(penalised),
    )
    return W, H, info
