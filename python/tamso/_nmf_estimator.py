"""``NMF``: scikit-learn's estimator interface over ``nmf``."""

from typing import Any

import numpy as np
import numpy.typing as npt

from tamso._gram_products import row_step_products
from tamso._nmf_arguments import as_data_matrix, is_sparse
from tamso._nmf_function import Factor, RandomState, is_dask, nmf, output_dtype
from tamso._nmf_loop import solve_step


def _as_array(X: Any) -> Any:
    """X as an array for the estimator's methods: Dask arrays as they are, sparse refused."""
    if is_dask(X):
        return X
    if is_sparse(X):
        return as_data_matrix(X, "X")  # raises its message on sparse input
    return np.asarray(X)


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
        max_iter: int = 200,
        tol: float = 1e-4,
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
        result: Factor = W.astype(output_dtype(X), copy=False)
        return result

    def inverse_transform(self, X: Any) -> Factor:
        """X components_: the data that the coefficients X stand for."""
        if not self.__sklearn_is_fitted__():
            raise NotFittedError("This NMF instance is not fitted yet. Call 'fit' first.")
        X = W = np.asarray(X)
        if W.ndim != 2 or W.shape[1] != self.n_components_:
            raise ValueError(f"X must have shape (n_samples, {self.n_components_}), got {W.shape}")
        result: Factor = (W @ self.components_).astype(output_dtype(X), copy=False)
        return result
