import re

import numpy as np
import pytest
from nmf_twin import alternating_steps, relative_error

from tamso._progress_bar import IterationsProgressBar
from tamso.decomposition import nmf


def low_rank_data(rng, n, m, r, noise=0.05):
    """Non-negative Y = A B + noise, well conditioned: every NNLS step has a unique solution."""
    Y = rng.random((n, r)) @ rng.random((r, m))
    return Y + noise * Y.mean() * rng.random((n, m))


def random_start(rng, n, m, r):
    return 0.5 + rng.random((n, r)), 0.5 + rng.random((r, m))


@pytest.mark.parametrize("n, m, r", [(40, 12, 3), (15, 30, 5), (60, 8, 8)])
def test_every_iterate_is_the_twins_alternating_nnls_steps(rng, n, m, r):
    Y = low_rank_data(rng, n, m, r)
    W0, H0 = random_start(rng, n, m, r)
    iterations = 6
    twin = alternating_steps(Y, W0, H0, iterations)
    for k in range(1, iterations + 1):
        W, H, info = nmf(Y, r, init="custom", W=W0, H=H0, max_iter=k, tol=0.0)
        assert info.n_iter == k
        W_twin, H_twin = twin[k]
        np.testing.assert_allclose(W, W_twin, rtol=1e-10, atol=1e-10 * np.abs(W_twin).max())
        np.testing.assert_allclose(H, H_twin, rtol=1e-10, atol=1e-10 * np.abs(H_twin).max())
    # The errors from Gram products against the errors of the twin's iterates, formed directly.
    direct = [relative_error(Y, W_k, H_k) for W_k, H_k in twin]
    np.testing.assert_allclose(info.errors, direct, rtol=1e-9)


@pytest.mark.parametrize("init", ["random", "nndsvd", "nndsvda", "nndsvdar"])
def test_the_error_never_increases_and_ends_at_that_of_the_factors(rng, init):
    Y = low_rank_data(rng, 300, 40, 6, noise=0.3)
    W, H, info = nmf(Y, 6, init=init, max_iter=60, tol=0.0, random_state=1)
    assert info.n_iter == 60
    assert np.all(np.diff(info.errors) <= 1e-12 * info.errors[:-1])
    assert info.errors[-1] == pytest.approx(relative_error(Y, W, H), rel=1e-9)
    assert info.errors[-1] < info.errors[0]
    assert (W >= 0).all() and (H >= 0).all()
    assert np.all(np.diff(info.seconds) >= 0)
    assert info.data_norm == pytest.approx(np.linalg.norm(Y))


def test_float32_data_gives_float32_factors_of_the_float64_computation(rng):
    Y = low_rank_data(rng, 80, 20, 4)
    W64, H64, info64 = nmf(Y, 4, max_iter=10)
    W32, H32, info32 = nmf(Y.astype(np.float32), 4, max_iter=10)
    assert W32.dtype == np.float32 and H32.dtype == np.float32
    assert W64.dtype == np.float64 and H64.dtype == np.float64
    assert info32.n_iter == info64.n_iter
    # Same computation, on data rounded to float32: agreement to float32's precision.
    np.testing.assert_allclose(W32, W64, rtol=1e-3, atol=1e-4 * W64.max())
    np.testing.assert_allclose(H32, H64, rtol=1e-3, atol=1e-4 * H64.max())


def test_the_stopping_rule_is_the_errors_decrease_over_ten_iterations(rng):
    Y = low_rank_data(rng, 200, 30, 5, noise=0.2)
    W0, H0 = random_start(rng, 200, 30, 5)
    _, _, full = nmf(Y, 5, init="custom", W=W0, H=H0, tol=0.0, max_iter=300)
    assert full.n_iter == 300
    e = full.errors
    # Where the rule, applied to the iterates of a run that never stops, says to stop.
    decrease = np.full(e.size, np.inf)
    decrease[10:] = e[:-10] - e[10:]
    stopped = {}
    for tol in (1e-2, 1e-3, 1e-4):
        expected = int(np.argmax(decrease <= tol * e[0]))
        assert 0 < expected < 300
        _, _, info = nmf(Y, 5, init="custom", W=W0, H=H0, tol=tol, max_iter=300)
        assert info.n_iter == expected
        np.testing.assert_array_equal(info.errors, e[: expected + 1])
        stopped[tol] = expected
    assert stopped[1e-2] < stopped[1e-3] < stopped[1e-4]
    _, _, capped = nmf(Y, 5, init="custom", W=W0, H=H0, tol=1e-4, max_iter=3)
    assert capped.n_iter == 3


def test_the_gradient_norm_is_that_of_the_iterate_with_respect_to_H(rng):
    Y = low_rank_data(rng, 50, 12, 3, noise=0.2)
    W0, H0 = random_start(rng, 50, 12, 3)
    W, H, info = nmf(Y, 3, init="custom", W=W0, H=H0, tol=0.0, max_iter=4)
    gradient = W.T @ (W @ H - Y)
    projected = np.where(H > 0, gradient, np.minimum(gradient, 0.0))
    assert info.gradient_norms[-1] == pytest.approx(np.linalg.norm(projected), rel=1e-6)
    # W is solved given H: its projected gradient vanishes up to the solver's tolerance.
    w_gradient = (W @ H - Y) @ H.T
    w_projected = np.where(W > 0, w_gradient, np.minimum(w_gradient, 0.0))
    assert np.linalg.norm(w_projected) <= 1e-8 * np.linalg.norm(Y) * np.linalg.norm(H)


def test_zero_data_is_stationary_at_the_start():
    W, H, info = nmf(np.zeros((5, 4)), 2)
    assert info.n_iter == 0 and info.errors.tolist() == [0.0]
    assert not W.any() and not H.any()


def test_verbose_draws_a_bar_of_the_iterations_with_the_error(rng, capsys, monkeypatch):
    # Redrawn at every iteration, however fast this machine runs them.
    monkeypatch.setattr(IterationsProgressBar, "interval", 0.0)
    _, _, info = nmf(low_rank_data(rng, 30, 10, 2), 2, max_iter=3, tol=0.0, verbose=True)
    written = capsys.readouterr()
    assert written.out == "" and written.err.endswith("\n")
    lines = written.err.split("\r")[1:]
    assert len(lines) == 4
    for k, line in enumerate(lines):
        found = re.match(rf"NMF: iteration {k}/3, relative error (\S+), \d+\.\d s", line)
        assert found, line
        assert float(found[1]) == pytest.approx(info.errors[k], rel=1e-5)


Y_OK = np.ones((4, 3))
NEGATIVE, NON_FINITE = Y_OK.copy(), Y_OK.copy()
NEGATIVE[1, 2] = -0.5
NON_FINITE[0, 0] = np.nan


@pytest.mark.parametrize(
    "Y, r, kwargs, error, message",
    [
        (NEGATIVE, 2, {}, ValueError, "Negative values in data: Y must be non-negative, and its "
         "smallest entry is -0.5"),
        (NON_FINITE, 2, {}, ValueError, "Y must be finite; it holds 1 NaN or infinite entries"),
        (np.ones(3), 1, {}, ValueError, "Y must be a 2-D array (n_samples, n_features), got "
         "shape (3,). Reshape your data: reshape(-1, 1) if it has one feature, reshape(1, -1) "
         "if one sample"),
        (np.ones((0, 3)), 1, {}, ValueError, "Found array with 0 sample(s) (shape=(0, 3)) while a "
         "minimum of 1 is required: Y must have at least one row and one column"),
        (Y_OK + 0j, 1, {}, ValueError, "Complex data not supported: Y is complex128; NMF needs "
         "real data"),
        (np.array([["a"]]), 1, {}, TypeError, "Y must hold numbers, got an array of dtype <U1"),
        (Y_OK, 0, {}, ValueError, "n_components must be from 1 to min(n_samples, n_features) "
         "= 3, got 0"),
        (Y_OK, 4, {}, ValueError, "n_components must be from 1 to min(n_samples, n_features) "
         "= 3, got 4"),
        (Y_OK, 2.0, {}, TypeError, "n_components must be an integer, got 2.0 (float)"),
        (Y_OK, 2, {"init": "svd"}, ValueError, "init must be one of 'random', 'nndsvd', "
         "'nndsvda', 'nndsvdar', 'custom' or None, got 'svd'"),
        (Y_OK, 2, {"init": "custom"}, ValueError, "init='custom' needs both W and H; W and H "
         "not given"),
        (Y_OK, 2, {"init": "custom", "W": np.ones((4, 2))}, ValueError, "init='custom' needs "
         "both W and H; H not given"),
        (Y_OK, 2, {"init": "random", "W": np.ones((4, 2))}, ValueError, "W and H are starting "
         "factors for init='custom', got init='random'"),
        (Y_OK, 2, {"W": np.ones((4, 3)), "H": np.ones((2, 3))}, ValueError, "W must have shape "
         "(n_samples, n_components) = (4, 2), got (4, 3)"),
        (Y_OK, 2, {"W": np.ones((4, 2)), "H": np.ones((3, 2))}, ValueError, "H must have shape "
         "(n_components, n_features) = (2, 3), got (3, 2)"),
        (Y_OK, 2, {"W": -np.ones((4, 2)), "H": np.ones((2, 3))}, ValueError, "Negative "
         "values in data: W must be non-negative, and its smallest entry is -1.0"),
        (Y_OK, 2, {"W": np.ones((4, 2)), "H": np.full((2, 3), np.inf)}, ValueError, "H must be "
         "finite; it holds 6 NaN or infinite entries"),
        (Y_OK, 2, {"max_iter": 0}, ValueError, "max_iter must be at least 1, got 0"),
        (Y_OK, 2, {"tol": -1.0}, ValueError, "tol must be a finite number >= 0, got -1.0"),
    ],
    ids=[
        "negative-Y", "nan-Y", "1d-Y", "empty-Y", "complex-Y", "string-Y", "rank-0",
        "rank-too-large", "float-rank", "unknown-init", "custom-without-factors",
        "custom-without-H", "factors-with-random", "W-shape", "H-shape", "negative-W",
        "infinite-H", "max-iter", "tol",
    ],
)  # fmt: skip
def test_bad_arguments_are_refused_before_any_work(Y, r, kwargs, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        nmf(Y, r, **kwargs)
