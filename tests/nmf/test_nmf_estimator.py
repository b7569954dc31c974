import subprocess
import sys

import numpy as np
import pytest

from tamso.decomposition import NMF, NotFittedError, nmf


def data(rng, n=120, m=25, r=4):
    return rng.random((n, r)) @ rng.random((r, m)) + 0.05 * rng.random((n, m))


# NMF implements the estimator protocol itself, so that it needs no scikit-learn to run;
# scikit-learn warns about that before it runs every check all the same.
@pytest.mark.filterwarnings("ignore:Estimator NMF does not inherit:UserWarning")
def test_scikit_learns_estimator_checks_pass():
    estimator_checks = pytest.importorskip("sklearn.utils.estimator_checks")
    # Skipped checks (array API input, pandas without pandas) are not failures.
    estimator_checks.check_estimator(NMF(n_components=2, max_iter=50, random_state=0), on_skip=None)


def test_fit_gives_the_functions_factors_and_sklearns_attributes(rng):
    Y = data(rng)
    model = NMF(4, max_iter=40, tol=1e-5)
    W = model.fit_transform(Y)
    W_f, H_f, info = nmf(Y, 4, max_iter=40, tol=1e-5)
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
        "n_components": 3, "init": "random", "max_iter": 200, "tol": 1e-3,
        "random_state": None, "verbose": False,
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
