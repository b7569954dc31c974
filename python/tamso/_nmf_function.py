"""``nmf``: the factorisation of an in-memory or Dask Y, from its checks to its result."""

import time
from typing import Any

import numpy as np
import numpy.typing as npt

from tamso._nmf_arguments import (
    DEFAULT_ALPHA_H,
    DEFAULT_ALPHA_W,
    DEFAULT_L1_RATIO,
    DEFAULT_MAX_ITER,
    DEFAULT_TOL,
    as_data_matrix,
    custom_factor,
    init_name,
    iteration_settings,
    penalty_strengths,
    rank,
)
from tamso._nmf_data import squared_norm
from tamso._nmf_init import initial_factors
from tamso._nmf_loop import InMemory, NMFInfo, alternate
from tamso._nmf_penalty import scaled_penalty
from tamso._nmf_units import Units

Factor = npt.NDArray[np.floating[Any]]
RandomState = int | np.random.Generator | None


def is_dask(Y: object) -> bool:
    return type(Y).__module__.startswith("dask.array")


def output_dtype(Y: object) -> type[np.floating[Any]]:
    dtype = getattr(Y, "dtype", None)
    return np.float32 if dtype == np.float32 else np.float64


def nmf(
    Y: Any,
    n_components: int | str | None,
    *,
    init: str | None = None,
    W: Any = None,
    H: Any = None,
    max_iter: int = DEFAULT_MAX_ITER,
    tol: float = DEFAULT_TOL,
    random_state: RandomState = None,
    alpha_W: float = DEFAULT_ALPHA_W,
    alpha_H: float | str = DEFAULT_ALPHA_H,
    l1_ratio: float = DEFAULT_L1_RATIO,
    verbose: bool = False,
) -> tuple[Any, Factor, NMFInfo]:
    """Factor a non-negative Y (n × m) as W H, W (n × r) >= 0 and H (r × m) >= 0.

    Returns ``(W, H, info)``, ``info`` an ``NMFInfo``: the iterations done and, after each
    iteration (entry 0: the start), the relative error ||Y - WH||_F / ||Y||_F, the norm of the
    projected gradient with respect to H and the seconds since the call began. The error is
    computed from Gram products that the steps need anyway, without forming W H.

    W is first solved given the starting H, as scikit-learn's solvers begin; each iteration
    then updates H given W, then W given H, by exact non-negative least squares (where the
    Gram matrix may be nearly singular, with ``solve_nonneg_qp_batch``'s default relative
    ridge, ``DEFAULT_JITTER`` times its diagonal, which keeps a step with a zero or dependent
    column solvable). The returned W is therefore the exact solution given the returned H.

    Stopping rule: after iteration k >= 10 the loop stops when the relative error e fell by no
    more than tol times its start's over the last ten iterations, e_{k-10} - e_k <= tol · e_0,
    or after ``max_iter`` iterations (tol = 0: always ``max_iter``); it stops at once when Y is
    fitted exactly. This is the relative decrease that scikit-learn's "mu" solver tests every
    ten iterations, tested after every one. Exact steps gain much in their first tens of
    iterations and little afterwards, which a decrease measures directly, while the projected
    gradient (Lin, Neural Computation 19, 2007; reported in ``info``) falls slowly and unevenly
    near the end: on scikit-learn's digits at rank 10 it still stood near 1e-3 of its start's
    after 200 iterations, when the error had changed by less than 0.2% over the last 150.

    n_components: the rank r, from 1 up; None means m (all features), "auto" the rows of the
    given starting H or else m, as scikit-learn reads them.

    init: "nndsvda" (NNDSVD with its zeros set to Y's mean; the default when r <= min(n, m),
    as scikit-learn's, and "random" above, where an SVD has too few triplets), "nndsvd" and
    "nndsvdar" (zeros set to uniform values in [0, mean / 100]) after Boutsidis & Gallopoulos
    (2008), "random" (|standard normal| times sqrt(mean(Y) / r), as scikit-learn), or "custom"
    to start from the given W and H (also chosen when init is None and both are given).

    alpha_W, alpha_H (a number or "same": alpha_W's) and l1_ratio regularise as scikit-learn's
    NMF does: the objective is ½||Y - WH||² + l1_W Σ W + ½ l2_W ||W||² + l1_H Σ H + ½ l2_H
    ||H||², with l1_W = alpha_W l1_ratio m, l2_W = alpha_W (1 - l1_ratio) m and H's the same
    with alpha_H and n. Each step stays exact: the L2 part adds to the Gram matrix's
    diagonal, the L1 part moves the linear term. ``info.penalised_errors`` is then the
    objective in the units of the errors, sqrt(2 objective) / ||Y||, and the stopping rule
    measures its decrease.
    ``random_state`` (an int, a NumPy Generator or None) seeds "random" and "nndsvdar".

    float32 Y gives float32 W and H; the computation is in float64 throughout (Y is converted
    once). A Dask array Y, chunked along its rows, is factored on its cluster: W comes back as
    a persisted Dask array with Y's row chunks, H as a NumPy array. A SciPy sparse Y (CSR,
    CSC or any format SciPy converts to CSR) is factored from its products, in memory in
    proportion to its non-zeros: the steps' products and the error from SciPy's sparse
    products, the NNDSVD start's singular triplets from ARPACK. ``verbose`` draws a bar of
    the iterations with the error on stderr, one line redrawn in place.

    Y may be of any scale float64 holds: data whose largest entry lies outside 2^±128 is
    factored in units of a power of two and the result scaled back, so that no product of
    its squares underflows or overflows.

    Raises ValueError or TypeError before any work for a Y that is not a 2-D array of finite
    non-negative numbers, an n_components below 1, an unknown init, an NNDSVD init with
    n_components > min(n, m), init="custom" without W and H (or W, H with another init), W or
    H of the wrong shape, negative or not finite, and alpha_W, alpha_H or l1_ratio out of
    their ranges.

    >>> import numpy as np
    >>> from tamso.decomposition import nmf
    >>> rng = np.random.default_rng(0)
    >>> Y = rng.random((200, 4)) @ rng.random((4, 30))  # non-negative, rank 4
    >>> W, H, info = nmf(Y, 4)
    >>> W.shape, H.shape, bool(W.min() >= 0 and H.min() >= 0), bool(info.errors[-1] < 0.01)
    ((200, 4), (4, 30), True, True)
    """
    return factorise(
        Y,
        "Y",
        n_components,
        init=init,
        W=W,
        H=H,
        max_iter=max_iter,
        tol=tol,
        random_state=random_state,
        alpha_W=alpha_W,
        alpha_H=alpha_H,
        l1_ratio=l1_ratio,
        verbose=verbose,
    )


def factorise(
    Y: Any,
    name: str,
    n_components: Any,
    *,
    init: Any,
    W: Any,
    H: Any,
    max_iter: Any,
    tol: Any,
    random_state: RandomState,
    alpha_W: Any,
    alpha_H: Any,
    l1_ratio: Any,
    verbose: bool,
) -> tuple[Any, Factor, NMFInfo]:
    """``nmf`` of data that its messages call ``name``."""
    started = time.perf_counter()
    iterations, tolerance = iteration_settings(max_iter, tol)
    strengths = penalty_strengths(alpha_W, alpha_H, l1_ratio)
    if is_dask(Y):
        from tamso._nmf_dask import dask_nmf

        return dask_nmf(
            Y, name, n_components, init, W, H, iterations, tolerance, strengths, random_state,
            verbose, started,
        )  # fmt: skip
    dtype = output_dtype(Y)
    Y64 = as_data_matrix(Y, name)
    r = rank(n_components, Y64.shape, H)
    init = init_name(init, W, H, r, Y64.shape)
    units = Units.of(float(Y64.max()))
    Yu = units.data(Y64)
    if init == "custom":
        W0 = units.factor(custom_factor(W, "W", (Y64.shape[0], r)))
        H0 = units.factor(custom_factor(H, "H", (r, Y64.shape[1])))
    else:
        W0, H0 = initial_factors(Yu, r, init, np.random.default_rng(random_state))
    penalty = units.penalty(scaled_penalty(*strengths, Y64.shape))
    W_found, H_found, info = alternate(
        InMemory(Yu), W0, H0, squared_norm(Yu), penalty, iterations, tolerance, verbose, started
    )
    W_found, H_found = units.factor_back(W_found), units.factor_back(H_found)
    return (
        W_found.astype(dtype, copy=False),
        H_found.astype(dtype, copy=False),
        units.info_back(info),
    )
