"""``NMF``: scikit-learn's estimator interface over ``nmf``."""

import re
import sys
import textwrap
import warnings
from collections.abc import Callable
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
    estimator_options,
    penalty_strengths,
)
from tamso._nmf_data import is_sparse, row_step_products
from tamso._nmf_function import Factor, RandomState, factorise, is_dask, output_dtype
from tamso._nmf_loop import solve_step, stalled
from tamso._nmf_penalty import scaled_penalty
from tamso._nmf_units import Units

# The parameters that fit and fit_transform share, in both their docstrings.
_FIT_PARAMETERS = """\
X : array-like of shape (n_samples, n_features)
    The non-negative data: NumPy, a data frame, a SciPy sparse matrix or a Dask array
    chunked along its rows.
y : None
    Ignored: there for scikit-learn's pipelines.
W : array-like of shape (n_samples, n_components), optional
    The starting W, with H, for ``init="custom"``.
H : array-like of shape (n_components, n_features), optional
    The starting H, with W, for ``init="custom"``.
"""


def _with_fit_parameters[Method: Callable[..., Any]](method: Method) -> Method:
    """The method, its docstring's line ``{fit parameters}`` replaced by the shared
    parameters at that line's indentation."""
    method.__doc__ = re.sub(
        r"^( *)\{fit parameters\}\n",
        lambda line: textwrap.indent(_FIT_PARAMETERS, line[1]),
        method.__doc__ or "",
        flags=re.MULTILINE,
    )
    return method


def _as_array(X: Any) -> Any:
    """X as an array for the estimator's methods: Dask arrays and sparse matrices as they
    are."""
    if is_dask(X) or is_sparse(X):
        return X
    return np.asarray(X)


def _feature_names(X: Any) -> npt.NDArray[np.object_] | None:
    """The column names of a data frame whose columns are all named by strings."""
    columns = getattr(X, "columns", None)
    if columns is None or not all(isinstance(name, str) for name in columns):
        return None
    return np.asarray(list(columns), dtype=object)


def _convergence_warning() -> type[Warning]:
    """scikit-learn's ConvergenceWarning where it is installed, so that its filters apply;
    UserWarning, its base, where it is not."""
    try:
        from sklearn.exceptions import ConvergenceWarning  # type: ignore[import-untyped]
    except ImportError:
        return UserWarning
    result: type[Warning] = ConvergenceWarning
    return result


class NotFittedError(ValueError, AttributeError):
    """An unfitted NMF was asked to transform."""


_PARAMETERS = (
    "n_components", "init", "solver", "beta_loss", "tol", "max_iter", "random_state",
    "alpha_W", "alpha_H", "l1_ratio", "verbose", "shuffle",
)  # fmt: skip
_OUTPUTS = ("default", "pandas", "polars")


class NMF:
    """scikit-learn's NMF interface over ``nmf``: ``fit``, ``fit_transform``, ``transform``
    (one batched solve against the fixed ``components_``) and ``inverse_transform``.

    The parameters are scikit-learn's: ``n_components`` (an int; None means n_features,
    "auto" the rows of a given H or else n_features), ``init``, ``tol``, ``max_iter``,
    ``random_state``, ``verbose`` and the regularisation ``alpha_W``, ``alpha_H`` and
    ``l1_ratio``, scaled as scikit-learn scales them (see ``tamso.decomposition.nmf``).
    ``beta_loss`` takes "frobenius" (or 2) only; ``solver`` ("cd" or "mu") and ``shuffle``
    are taken for compatibility and change nothing, every step being solved exactly.

    After fitting: ``components_`` (H), ``n_components_``, ``reconstruction_err_``
    (||X - WH||_F), ``n_iter_``, ``n_features_in_`` (and ``feature_names_in_`` for a data
    frame with string column names). A fit that ``max_iter`` ends before the stopping rule
    holds warns with scikit-learn's ``ConvergenceWarning``. ``get_feature_names_out`` gives
    "nmf0", "nmf1", ..., and ``set_output(transform="pandas")`` makes ``transform`` and
    ``fit_transform`` return data frames. The class implements scikit-learn's estimator
    protocol itself (``get_params``, ``set_params``, ``__sklearn_tags__``) rather than
    inheriting from scikit-learn, so that it works without scikit-learn installed.
    """

    def __init__(
        self,
        n_components: int | str | None = "auto",
        *,
        init: str | None = None,
        solver: str = "cd",
        beta_loss: str | float = "frobenius",
        tol: float = DEFAULT_TOL,
        max_iter: int = DEFAULT_MAX_ITER,
        random_state: RandomState = None,
        alpha_W: float = DEFAULT_ALPHA_W,
        alpha_H: float | str = DEFAULT_ALPHA_H,
        l1_ratio: float = DEFAULT_L1_RATIO,
        verbose: bool = False,
        shuffle: bool = False,
    ) -> None:
        self.n_components = n_components
        self.init = init
        self.solver = solver
        self.beta_loss = beta_loss
        self.tol = tol
        self.max_iter = max_iter
        self.random_state = random_state
        self.alpha_W = alpha_W
        self.alpha_H = alpha_H
        self.l1_ratio = l1_ratio
        self.verbose = verbose
        self.shuffle = shuffle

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

    def set_output(self, *, transform: str | None = None) -> "NMF":
        """Sets what ``transform`` and ``fit_transform`` return, as scikit-learn's
        ``set_output``: "default" (NumPy arrays), "pandas" or "polars" (data frames with the
        columns ``get_feature_names_out()``), None (unchanged)."""
        if transform is None:
            return self
        if transform not in _OUTPUTS:
            raise ValueError(f"transform must be one of {_OUTPUTS!r} or None, got {transform!r}")
        self._sklearn_output_config = {"transform": transform}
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
            input_tags=InputTags(positive_only=True, sparse=True),
        )

    def __sklearn_is_fitted__(self) -> bool:
        return hasattr(self, "components_")

    @_with_fit_parameters
    def fit(self, X: Any, y: object = None, W: Any = None, H: Any = None) -> "NMF":
        """Learns the factors of X; ``fit_transform`` without its result.

        Parameters
        ----------
        {fit parameters}

        Returns
        -------
        self : NMF
            The fitted estimator.
        """
        self.fit_transform(X, W=W, H=H)
        return self

    @_with_fit_parameters
    def fit_transform(self, X: Any, y: object = None, W: Any = None, H: Any = None) -> Any:
        """Learns the factors X ≈ W H and returns W.

        Parameters
        ----------
        {fit parameters}

        Returns
        -------
        W : ndarray of shape (n_samples, n_components)
            The exact non-negative least-squares coefficients of X given ``components_``
            (a data frame after ``set_output(transform="pandas")``; a Dask array for Dask X).

        Warns
        -----
        ConvergenceWarning
            When ``max_iter`` iterations end the fit before the stopping rule holds.
        """
        estimator_options(self.solver, self.beta_loss, self.shuffle)
        data = _as_array(X)
        W_found, H_found, info = factorise(
            data,
            "X",
            self.n_components,
            init=self.init,
            W=W,
            H=H,
            max_iter=self.max_iter,
            tol=self.tol,
            random_state=self.random_state,
            alpha_W=self.alpha_W,
            alpha_H=self.alpha_H,
            l1_ratio=self.l1_ratio,
            verbose=self.verbose,
        )
        self.components_ = H_found
        self.n_components_ = H_found.shape[0]
        self.reconstruction_err_ = float(info.errors[-1]) * info.data_norm
        self.n_iter_ = info.n_iter
        self.n_features_in_ = H_found.shape[1]
        names = _feature_names(X)
        if names is not None:
            self.feature_names_in_ = names
        elif hasattr(self, "feature_names_in_"):
            del self.feature_names_in_
        # tol=0 asks for max_iter iterations, which then end the fit as asked.
        unmet = self.tol > 0 and not stalled(info.penalised_errors.tolist(), self.tol)
        if info.n_iter == self.max_iter and unmet:
            warnings.warn(
                f"Maximum number of iterations {self.max_iter} reached before the decrease of "
                f"the error met tol={self.tol!r}. Increase max_iter to improve convergence.",
                _convergence_warning(),
                stacklevel=2,
            )
        return self._wrapped(W_found, X)

    def _require_fitted(self, X: Any) -> Any:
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

    def transform(self, X: Any) -> Any:
        """W >= 0 minimising ||X - W components_||_F² + W's penalty, in one batched solve.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_features)
            Non-negative data with the features of the data fitted.

        Returns
        -------
        W : ndarray of shape (n_samples, n_components)
            (a data frame after ``set_output(transform="pandas")``)
        """
        data = _as_array(X)
        Y = self._require_fitted(data)
        units = Units.of(float(Y.max()))
        Yu, H = units.data(Y), units.factor(np.asarray(self.components_, dtype=np.float64))
        penalty = units.penalty(
            scaled_penalty(*penalty_strengths(self.alpha_W, self.alpha_H, self.l1_ratio), Y.shape)
        )
        HH, YH = row_step_products(Yu, H)
        W = units.factor_back(solve_step(HH, YH, None, penalty.W))
        return self._wrapped(W.astype(output_dtype(data), copy=False), X)

    def inverse_transform(self, X: Any) -> Factor:
        """X components_: the data that the coefficients X stand for.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_components)
            Coefficients, as ``transform`` gives them.

        Returns
        -------
        X_original : ndarray of shape (n_samples, n_features)
        """
        if not self.__sklearn_is_fitted__():
            raise NotFittedError("This NMF instance is not fitted yet. Call 'fit' first.")
        X = W = np.asarray(X)
        if W.ndim != 2 or W.shape[1] != self.n_components_:
            raise ValueError(f"X must have shape (n_samples, {self.n_components_}), got {W.shape}")
        result: Factor = (W @ self.components_).astype(output_dtype(X), copy=False)
        return result

    def get_feature_names_out(self, input_features: Any = None) -> npt.NDArray[np.object_]:
        """The names of the output's columns, "nmf0", "nmf1", ..., as scikit-learn names them.

        Parameters
        ----------
        input_features : array-like of str, optional
            Checked against the features fitted, as scikit-learn checks them.

        Returns
        -------
        feature_names_out : ndarray of str objects
        """
        if not self.__sklearn_is_fitted__():
            raise NotFittedError("This NMF instance is not fitted yet. Call 'fit' first.")
        if input_features is not None:
            given = np.asarray(input_features, dtype=object)
            known = getattr(self, "feature_names_in_", None)
            if known is not None and not np.array_equal(given, known):
                raise ValueError("input_features is not equal to feature_names_in_")
            if len(given) != self.n_features_in_:
                raise ValueError(
                    "input_features should have length equal to number of features "
                    f"({self.n_features_in_}), got {len(given)}"
                )
        return np.asarray([f"nmf{i}" for i in range(self.n_components_)], dtype=object)

    def _output(self) -> str:
        """The output that set_output chose, or scikit-learn's global setting."""
        chosen = getattr(self, "_sklearn_output_config", {}).get("transform")
        if chosen is not None:
            return str(chosen)
        sklearn = sys.modules.get("sklearn")
        return str(sklearn.get_config()["transform_output"]) if sklearn else "default"

    def _wrapped(self, W: Any, X: Any) -> Any:
        output = self._output()
        if output == "default" or is_dask(W):
            return W
        names = self.get_feature_names_out()
        if output == "polars":
            import polars  # type: ignore[import-not-found]

            return polars.DataFrame(W, schema=names.tolist(), orient="row")
        import pandas  # type: ignore[import-untyped]

        index = X.index if isinstance(X, pandas.DataFrame) else None
        return pandas.DataFrame(W, index=index, columns=names, copy=False)
