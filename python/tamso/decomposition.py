"""Non-negative matrix factorisation by alternating exact non-negative least squares.

``nmf(Y, r)`` finds W (n × r) >= 0 and H (r × m) >= 0 with Y ≈ W H, minimising ||Y - WH||_F.
Each iteration solves H given W, then W given H, both exactly: every row of each factor is a
non-negative least-squares problem, and all rows of a factor share one Gram matrix, which is
what ``tamso.solvers.solve_nonneg_qp_batch(method="gram_updates")`` solves, warm-started from
the factor it replaces. ``NMF`` wraps it as a scikit-learn estimator; scikit-learn itself is
needed only to check it (the ``sklearn`` extra), never to run it.
"""

import time
from typing import Any

import numpy as np
import numpy.typing as npt

from tamso._gram_products import inner, row_step_products
from tamso._nmf_arguments import (
    DEFAULT_MAX_ITER,
    DEFAULT_TOL,
    as_data_matrix,
    custom_factor,
    init_name,
    is_sparse,
    iteration_settings,
    rank,
)
from tamso._nmf_init import initial_factors
from tamso._nmf_loop import InMemory, NMFInfo, alternate, solve_step

__all__ = ["NMF", "NMFInfo", "NotFittedError", "nmf"]

Factor = npt.NDArray[np.floating[Any]]
RandomState = int | np.random.Generator | None


def _is_dask(Y: object) -> bool:
    return type(Y).__module__.startswith("dask.array")


def _as_array(X: Any) -> Any:
    """X as an array for the estimator's methods: Dask arrays as they are, sparse refused."""
    if _is_dask(X):
        return X
    if is_sparse(X):
        return as_data_matrix(X, "X")  # raises its message on sparse input
    return np.asarray(X)


def _output_dtype(Y: object) -> type[np.floating[Any]]:
    dtype = getattr(Y, "dtype", None)
    return np.float32 if dtype == np.float32 else np.float64


def nmf(
    Y: Any,
    n_components: int,
    *,
    init: str | None = None,
    W: Any = None,
    H: Any = None,
    max_iter: int = DEFAULT_MAX_ITER,
    tol: float = DEFAULT_TOL,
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
    if _is_dask(Y):
        from tamso._nmf_dask import dask_nmf

        return dask_nmf(Y, n_components, init, W, H, max_iter, tol, random_state, verbose)
    dtype = _output_dtype(Y)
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


class NotFittedError(ValueError, AttributeError):
    """An unfitted NMF was asked to transform."""


_PARAMETERS = ("n_components", "init", "max_iter", "tol", "random_state", "verbose")


class NMF:
    """scikit-learn's NMF interface over ``nmf``: ``fit``, ``fit_transform``, ``transform``
    (one batched solve against the fixed ``components_``) and ``inverse_transform``.

    ``n_components=None`` means min(n_samples, n_features). After fitting: ``components_``
    (H), ``n_components_``, ``reconstruction_err_`` (||X - WH||_F), ``n_iter_``,
    ``n_features_in_``. The class implements scikit-learn's estimator protocol itself
    (``get_params``, ``set_params``, ``__sklearn_tags__``) rather than inheriting from
    scikit-learn, so that it works without scikit-learn installed.
    """

    def __init__(
        self,
        n_components: int | None = None,
        *,
        init: str | None = None,
        max_iter: int = DEFAULT_MAX_ITER,
        tol: float = DEFAULT_TOL,
        random_state: RandomState = None,
        verbose: bool = False,
    ) -> None:
        self.n_components = n_components
        self.init = init
        self.max_iter = max_iter
        self.tol = tol
        self.random_state = random_state
        self.verbose = verbose

    def get_params(self, deep: bool = True) -> dict[str, Any]:
        return {name: getattr(self, name) for name in _PARAMETERS}

    def set_params(self, **params: Any) -> "NMF":
        for name, value in params.items():
            if name not in _PARAMETERS:
                raise ValueError(
                    f"Invalid parameter {name!r} for estimator {self!r}. Valid parameters are: "
                    f"{sorted(_PARAMETERS)!r}."
                )
            setattr(self, name, value)
        return self

    def __repr__(self) -> str:
        defaults = NMF().get_params()
        changed = [
            f"{name}={value!r}"
            for name, value in self.get_params().items()
            if value is not defaults[name] and value != defaults[name]
        ]
        return f"NMF({', '.join(changed)})"

    def __sklearn_tags__(self) -> Any:
        from sklearn.utils import (  # type: ignore[import-untyped]
            InputTags,
            Tags,
            TargetTags,
            TransformerTags,
        )

        return Tags(
            estimator_type=None,
            target_tags=TargetTags(required=False),
            transformer_tags=TransformerTags(preserves_dtype=["float64", "float32"]),
            input_tags=InputTags(positive_only=True),
        )

    def __sklearn_is_fitted__(self) -> bool:
        return hasattr(self, "components_")

    def fit(self, X: Any, y: object = None) -> "NMF":
        self.fit_transform(X)
        return self

    def fit_transform(self, X: Any, y: object = None, W: Any = None, H: Any = None) -> Factor:
        data = _as_array(X)
        r = self.n_components if self.n_components is not None else min(data.shape or (0,))
        W_found, H_found, info = nmf(
            data,
            r,
            init=self.init,
            W=W,
            H=H,
            max_iter=self.max_iter,
            tol=self.tol,
            random_state=self.random_state,
            verbose=self.verbose,
        )
        self.components_ = H_found
        self.n_components_ = H_found.shape[0]
        self.reconstruction_err_ = float(info.errors[-1]) * info.data_norm
        self.n_iter_ = info.n_iter
        self.n_features_in_ = H_found.shape[1]
        result: Factor = W_found
        return result

    def _require_fitted(self, X: Any) -> npt.NDArray[np.float64]:
        if not self.__sklearn_is_fitted__():
            raise NotFittedError(
                "This NMF instance is not fitted yet. Call 'fit' with appropriate arguments "
                "before using this estimator."
            )
        Y = as_data_matrix(X, "X")
        if Y.shape[1] != self.n_features_in_:
            raise ValueError(
                f"X has {Y.shape[1]} features, but NMF is expecting {self.n_features_in_} "
                "features as input"
            )
        return Y

    def transform(self, X: Any) -> Factor:
        """W >= 0 minimising ||X - W components_||_F, in one batched solve."""
        X = _as_array(X)
        Y = self._require_fitted(X)
        H = np.asarray(self.components_, dtype=np.float64)
        HH, YH = row_step_products(Y, H)
        W = solve_step(HH, YH, None)
        result: Factor = W.astype(_output_dtype(X), copy=False)
        return result

    def inverse_transform(self, X: Any) -> Factor:
        """X components_: the data that the coefficients X stand for."""
        if not self.__sklearn_is_fitted__():
            raise NotFittedError("This NMF instance is not fitted yet. Call 'fit' first.")
        X = W = np.asarray(X)
        if W.ndim != 2 or W.shape[1] != self.n_components_:
            raise ValueError(f"X must have shape (n_samples, {self.n_components_}), got {W.shape}")
        result: Factor = (W @ self.components_).astype(_output_dtype(X), copy=False)
        return result
