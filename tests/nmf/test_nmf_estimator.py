import inspect
import pickle
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

import tamso.decomposition
from tamso.decomposition import NMF, NotFittedError, nmf


def data(rng, n=120, m=25, r=4):
    return rng.random((n, r)) @ rng.random((r, m)) + 0.05 * rng.random((n, m))


# NMF implements the estimator protocol itself, so that it needs no scikit-learn to run;
# scikit-learn warns about that before it runs every check all the same.
@pytest.mark.filterwarnings("ignore:Estimator NMF does not inherit:UserWarning")
# Some of the checks' fits end at max_iter, as scikit-learn's own NMF's do, and say so.
@pytest.mark.filterwarnings("ignore:Maximum number of iterations:UserWarning")
@pytest.mark.parametrize(
    "estimator",
    [NMF(), NMF(n_components=3), NMF(n_components=2, random_state=0), NMF(alpha_W=0.01)],
    ids=repr,
)
def test_scikit_learns_estimator_checks_pass(estimator):
    estimator_checks = pytest.importorskip("sklearn.utils.estimator_checks")
    # Skipped checks (array API input, pandas without pandas) are not failures.
    estimator_checks.check_estimator(estimator, on_skip=None)


def test_fit_gives_the_functions_factors_and_sklearns_attributes(rng):
    Y = data(rng)
    model = NMF(4, max_iter=40, tol=0.0)
    W = model.fit_transform(Y)
    W_f, H_f, info = nmf(Y, 4, max_iter=40, tol=0.0)
    np.testing.assert_array_equal(W, W_f)
    np.testing.assert_array_equal(model.components_, H_f)
    assert model.n_components_ == 4 and model.n_features_in_ == 25
    assert model.n_iter_ == info.n_iter
    assert model.reconstruction_err_ == pytest.approx(np.linalg.norm(Y - W @ H_f), rel=1e-9)
    # W is the exact NNLS solution given the final H, which transform recomputes.
    np.testing.assert_allclose(model.transform(Y), W, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(model.inverse_transform(W), W @ H_f)


def test_parameters_are_kept_as_given_and_reset_by_name():
    model = NMF(3, init="random", tol=1e-3)
    assert model.get_params() == {
        "n_components": 3, "init": "random", "solver": "cd", "beta_loss": "frobenius",
        "tol": 1e-3, "max_iter": 200, "random_state": None, "alpha_W": 0.0, "alpha_H": "same",
        "l1_ratio": 0.0, "verbose": False, "shuffle": False,
    }  # fmt: skip
    assert repr(model) == "NMF(n_components=3, init='random', tol=0.001)"
    assert model.set_params(max_iter=5).max_iter == 5
    with pytest.raises(ValueError, match=r"^Invalid parameter 'alpha' for estimator NMF"):
        model.set_params(alpha=1.0)


def test_an_unfitted_or_mismatched_transform_is_refused(rng):
    with pytest.raises(NotFittedError, match="not fitted yet"):
        NMF(2).transform(np.ones((3, 4)))
    model = NMF(2).fit(data(rng))
    with pytest.raises(ValueError, match=r"^X has 3 features, but NMF is expecting 25 features"):
        model.transform(np.ones((5, 3)))


def test_the_function_and_the_estimator_do_not_import_scikit_learn(rng):
    code = (
        "import sys, numpy as np; from tamso.decomposition import NMF, nmf; "
        "NMF(2).fit(np.random.default_rng(0).random((20, 5))); "
        "assert 'sklearn' not in sys.modules, 'sklearn imported'"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=120)


def test_the_public_module_lists_only_its_public_names():
    public = [name for name in dir(tamso.decomposition) if not name.startswith("_")]
    assert public == sorted(tamso.decomposition.__all__)
    # Pickles name the public module, which keeps loading them however the code is laid out.
    assert b"tamso.decomposition" in pickle.dumps(NMF(2))


X_OK = np.ones((6, 4))
NEGATIVE, NON_FINITE = X_OK.copy(), X_OK.copy()
NEGATIVE[1, 2] = -0.5
NON_FINITE[0, 0] = np.inf


@pytest.mark.parametrize(
    "X, error, message",
    [
        (NEGATIVE, ValueError, "Negative values in data: X must be non-negative, and its smallest "
         "entry is -0.5"),
        (NON_FINITE, ValueError, "X must be finite; it holds 1 NaN or infinite entries"),
        (np.ones(3), ValueError, "X must be a 2-D array (n_samples, n_features), got shape (3,). "
         "Reshape your data: reshape(-1, 1) if it has one feature, reshape(1, -1) if one sample"),
        (X_OK + 0j, ValueError, "Complex data not supported: X is complex128; NMF needs real data"),
    ],
    ids=["negative", "infinite", "1-d", "complex"],
)  # fmt: skip
def test_the_estimators_messages_name_its_argument_x(X, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        NMF(2).fit(X)


def test_the_estimators_messages_name_x_for_a_dask_array_too():
    da = pytest.importorskip("dask.array")
    with pytest.raises(ValueError, match=r"^Negative values in data: X must be non-negative"):
        NMF(2).fit(da.from_array(NEGATIVE, chunks=(3, 4)))


@pytest.mark.parametrize(
    "options, error, message",
    [
        ({"beta_loss": "kullback-leibler"}, ValueError, "beta_loss='kullback-leibler' is not "
         "supported: this NMF minimises the Frobenius norm (beta_loss='frobenius' or 2) by exact "
         "alternating least squares; scikit-learn's NMF(solver='mu') fits the other "
         "beta-divergences"),
        ({"beta_loss": 1}, ValueError, "beta_loss=1 is not supported"),
        ({"solver": "lbfgs"}, ValueError, "solver must be 'cd' or 'mu', scikit-learn's names: "
         "either way every step is solved exactly by non-negative least squares, got 'lbfgs'"),
        ({"shuffle": "yes"}, TypeError, "shuffle must be True or False, got 'yes'"),
        ({"alpha_W": -1.0}, ValueError, "alpha_W must be a finite number >= 0, got -1.0"),
        ({"l1_ratio": -0.5}, ValueError, "l1_ratio must be from 0 to 1, got -0.5"),
        ({"n_components": "all"}, TypeError, "n_components must be an integer, 'auto' or None, "
         "got 'all' (str)"),
        ({"n_components": 5, "init": "nndsvd"}, ValueError, "init='nndsvd' needs n_components <= "
         "min(n_samples, n_features) = 4, got 5: use init='random' or 'custom'"),
    ],
    ids=["kullback-leibler", "beta-1", "solver", "shuffle", "alpha", "l1-ratio", "n-word",
         "nndsvd-above-min"],
)  # fmt: skip
def test_scikit_learns_options_that_this_nmf_does_not_do_are_refused_saying_so(
    rng, options, error, message
):
    with pytest.raises(error, match=f"^{re.escape(message)}"):
        NMF(**{"n_components": 2, **options}).fit(data(rng, 30, 4, 2))


@pytest.mark.parametrize(
    "options",
    [{"beta_loss": 2}, {"solver": "mu"}, {"shuffle": True}, {"solver": "cd", "shuffle": True}],
    ids=["beta-2", "mu", "shuffle", "cd-shuffle"],
)
def test_scikit_learns_names_of_the_same_fit_give_the_same_factors(rng, options):
    X = data(rng)
    W = NMF(4, max_iter=30, tol=0.0, **options).fit_transform(X)
    np.testing.assert_array_equal(W, NMF(4, max_iter=30, tol=0.0).fit_transform(X))


@pytest.mark.filterwarnings("ignore:Maximum number of iterations:UserWarning")
@pytest.mark.parametrize(
    "shape, n_components, custom_rank",
    [((30, 6), None, None), ((6, 30), None, None), ((30, 6), "auto", None),
     ((30, 6), "auto", 3), ((30, 6), None, 6), ((30, 6), 9, None), ((5, 8), 7, None)],
    ids=["None-tall", "None-wide", "auto", "auto-from-H", "None-with-H", "above-min-tall",
         "above-min-wide"],
)  # fmt: skip
def test_n_components_is_read_as_scikit_learn_reads_it(rng, shape, n_components, custom_rank):
    decomposition = pytest.importorskip("sklearn.decomposition")
    X = rng.random(shape)
    start = {}
    if custom_rank is not None:
        start = {"W": rng.random((shape[0], custom_rank)), "H": rng.random((custom_rank, shape[1]))}
    options = {"n_components": n_components, "max_iter": 20, "random_state": 0}
    options["init"] = "custom" if start else None
    ours = NMF(**options)
    W = ours.fit_transform(X, **start)
    theirs = decomposition.NMF(**options).fit(X, **start)
    assert ours.n_components_ == theirs.n_components_ == W.shape[1]
    assert ours.components_.shape == theirs.components_.shape
    # Above min(n, m) the start is random, as scikit-learn's, and W given H is still optimal,
    # though not unique there: transform finds another W of the same residual.
    H = ours.components_
    residual = np.linalg.norm(X - W @ H)
    assert np.linalg.norm(X - ours.transform(X) @ H) == pytest.approx(residual, rel=1e-6)


def test_a_fit_that_max_iter_ends_warns_and_one_that_converges_does_not(rng):
    exceptions = pytest.importorskip("sklearn.exceptions")
    X = data(rng, 200, 30, 6)
    with pytest.warns(exceptions.ConvergenceWarning, match="^Maximum number of iterations 3 "):
        model = NMF(6, max_iter=3).fit(X)
    assert model.n_iter_ == 3
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        converged = NMF(6, max_iter=1000).fit(X)
        NMF(6, max_iter=3, tol=0.0).fit(X)  # tol=0 asks for max_iter iterations
    assert converged.n_iter_ < 1000


def test_the_output_is_named_and_set_output_gives_data_frames(rng):
    X = data(rng, 40, 6, 3)
    model = NMF(3, max_iter=20, tol=0.0).fit(X)
    names = model.get_feature_names_out()
    assert names.dtype == object and names.tolist() == ["nmf0", "nmf1", "nmf2"]
    with pytest.raises(ValueError, match=r"^input_features should have length equal"):
        model.get_feature_names_out(["a", "b"])
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(X, columns=[f"band{i}" for i in range(6)], index=range(100, 140))
    model = NMF(3, max_iter=20, tol=0.0).set_output(transform="pandas")
    W = model.fit_transform(frame)
    assert isinstance(W, pd.DataFrame) and W.columns.tolist() == names.tolist()
    assert W.index.tolist() == list(range(100, 140))
    np.testing.assert_allclose(model.transform(frame).to_numpy(), W.to_numpy(), rtol=1e-9)
    assert model.feature_names_in_.tolist() == frame.columns.tolist()


@pytest.mark.parametrize("method", [NMF.fit, NMF.fit_transform, NMF.transform])
def test_the_fitting_methods_document_their_parameters_and_results(method):
    doc = inspect.getdoc(method)
    assert doc is not None
    for section in ("\nParameters\n----------\n", "\nReturns\n-------\n"):
        assert section in doc
    for argument in inspect.signature(method).parameters:
        if argument != "self":
            assert f"\n{argument} : " in doc, argument
