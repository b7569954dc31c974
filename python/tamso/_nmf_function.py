"""``nmf``: the factorisation of an in-memory or Dask Y, from its checks to its result."""

import time
from typing import Any

import numpy as np
import numpy.typing as npt

from tamso._gram_products import inner
from tamso._nmf_arguments import as_data_matrix, custom_factor, init_name, iteration_settings, rank
from tamso._nmf_init import initial_factors
from tamso._nmf_loop import InMemory, NMFInfo, alternate

Factor = npt.NDArray[np.floating[Any]]
RandomState = int | np.random.Generator | None


def is_dask(Y: object) -> bool:
    return type(Y).__module__.startswith("dask.array")


def output_dtype(Y: object) -> type[np.floating[Any]]:
    dtype = getattr(Y, "dtype", None)
    return np.float32 if dtype == np.float32 else np.float64


def nmf(
    Y: Any,
    n_components: int,
    *,
    init: str | None = None,
    W: Any = None,
    H: Any = None,
    max_iter: int = 200,
    tol: float = 1e-4,
    random_state: RandomState = None,
    verbose: bool = False,
) -> tuple[Any, Factor, NMFInfo]:
    """Factor a non-negative Y (n × m) as W H, W (n × r) >= 0 and H (r × m) >= 0.

    Returns ``(W, H, info)``, ``info`` an ``NMFInfo``: the iterations done and, after each
    iteration (entry 0: the start), the relative error ||Y - WH||_F / ||Y||_F, the norm of the
    projected gradient with respect to H and the seconds since the call began. The error is
    computed from Gram products that the steps need anyway, without forming W H.

    W is first solved given the starting H, as scikit-learn's solvers begin; each iteration
    then updates H given W, then W given H, by exact non-negative least squares (with the
    solver's relative ridge of 1e-10 times the Gram matrix's diagonal, which keeps a step with
    a zero or dependent column solvable). The returned W is therefore the exact solution given
    the returned H.

    Stopping rule: after iteration k >= 10 the loop stops when the relative error e fell by no
    more than tol times its start's over the last ten iterations, e_{k-10} - e_k <= tol · e_0,
    or after ``max_iter`` iterations (tol = 0: always ``max_iter``); it stops at once when Y is
    fitted exactly. This is the relative decrease that scikit-learn's "mu" solver tests every
    ten iterations, tested after every one. Exact steps gain much in their first tens of
    iterations and little afterwards, which a decrease measures directly, while the projected
    gradient (Lin, Neural Computation 19, 2007; reported in ``info``) falls slowly and unevenly
    near the end: on scikit-learn's digits at rank 10 it still stood near 1e-3 of its start's
    after 200 iterations, when the error had changed by less than 0.2% over the last 150.

    init: "nndsvda" (the default: NNDSVD with its zeros set to Y's mean; scikit-learn's default
    whenever n_components <= min(n, m), which is always the case here), "nndsvd" and
    "nndsvdar" (zeros set to uniform values in [0, mean / 100]) after Boutsidis & Gallopoulos
    (2008), "random" (|standard normal| times sqrt(mean(Y) / r), as scikit-learn), or "custom"
    to start from the given W and H (also chosen when init is None and both are given).
    ``random_state`` (an int, a NumPy Generator or None) seeds "random" and "nndsvdar".

    float32 Y gives float32 W and H; the computation is in float64 throughout (Y is converted
    once). A Dask array Y, chunked along its rows, is factored on its cluster: W comes back as
    a persisted Dask array with Y's row chunks, H as a NumPy array. ``verbose`` draws a bar of
    the iterations with the error on stderr, one line redrawn in place.

    Raises ValueError or TypeError before any work for a Y that is not a 2-D array of finite
    non-negative numbers, an n_components outside 1..min(n, m), an unknown init, init="custom"
    without W and H (or W, H with another init), and W or H of the wrong shape, negative or not
    finite.

    >>> import numpy as np
    >>> from tamso.decomposition import nmf
    >>> rng = np.random.default_rng(0)
    >>> Y = rng.random((200, 4)) @ rng.random((4, 30))  # non-negative, rank 4
    >>> W, H, info = nmf(Y, 4)
    >>> W.shape, H.shape, bool(W.min() >= 0 and H.min() >= 0), bool(info.errors[-1] < 0.01)
    ((200, 4), (4, 30), True, True)
    """
    started = time.perf_counter()
    if is_dask(Y):
        from tamso._nmf_dask import dask_nmf

        return dask_nmf(Y, n_components, init, W, H, max_iter, tol, random_state, verbose)
    dtype = output_dtype(Y)
    Y64 = as_data_matrix(Y)
    r = rank(n_components, Y64.shape)
    iterations, tolerance = iteration_settings(max_iter, tol)
    init = init_name(init, W, H)
    if init == "custom":
        W0 = custom_factor(W, "W", (Y64.shape[0], r))
        H0 = custom_factor(H, "H", (r, Y64.shape[1]))
    rng = np.random.default_rng(random_state)
    if init != "custom":
        W0, H0 = initial_factors(Y64, r, init, rng)
    W_found, H_found, info = alternate(
        InMemory(Y64), W0, H0, inner(Y64, Y64), iterations, tolerance, verbose, started
    )
    return W_found.astype(dtype, copy=False), H_found.astype(dtype, copy=False), info
