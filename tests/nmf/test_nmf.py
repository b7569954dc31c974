import json
import os
import re

import numpy as np
import pytest
from child_process import run_child
from nmf_twin import alternating_steps, near_exact_start, relative_error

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
        (Y_OK, 0, {}, ValueError, "n_components must be at least 1, got 0"),
        (Y_OK, 4, {"init": "nndsvda"}, ValueError, "init='nndsvda' needs n_components <= "
         "min(n_samples, n_features) = 3, got 4: use init='random' or 'custom'"),
        (Y_OK, 2.0, {}, TypeError, "n_components must be an integer, 'auto' or None, got 2.0 "
         "(float)"),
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
        (Y_OK, 2, {"alpha_W": -0.1}, ValueError, "alpha_W must be a finite number >= 0, got -0.1"),
        (Y_OK, 2, {"alpha_H": "half"}, TypeError, "alpha_H must be a real number, \"same\", "
         "got 'half'"),
        (Y_OK, 2, {"l1_ratio": 1.5}, ValueError, "l1_ratio must be from 0 to 1, got 1.5"),
    ],
    ids=[
        "negative-Y", "nan-Y", "1d-Y", "empty-Y", "complex-Y", "string-Y", "rank-0",
        "nndsvd-rank-too-large", "float-rank", "unknown-init", "custom-without-factors",
        "custom-without-H", "factors-with-random", "W-shape", "H-shape", "negative-W",
        "infinite-H", "max-iter", "tol", "negative-alpha", "alpha-word", "l1-ratio",
    ],
)  # fmt: skip
def test_bad_arguments_are_refused_before_any_work(Y, r, kwargs, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        nmf(Y, r, **kwargs)


# Scales whose squares underflow to subnormals or zero (1e-160, 1e-170, 1e-300) or overflow.
@pytest.mark.parametrize("scale", [1e-300, 1e-170, 1e-160, 1e-100, 1e100, 1e160, 1e300])
@pytest.mark.parametrize("init", ["custom", "nndsvd", "random"])
def test_data_of_any_scale_is_factored_as_the_unscaled_data(rng, scale, init):
    Y = low_rank_data(rng, 60, 20, 4, noise=0.3)
    W0, H0 = random_start(rng, 60, 20, 4)
    start = {"W": W0, "H": H0} if init == "custom" else {"init": init, "random_state": 5}
    W1, H1, unscaled = nmf(Y, 4, max_iter=30, tol=0.0, **start)
    if init == "custom":
        start = {"W": W0 * np.sqrt(scale), "H": H0 * np.sqrt(scale)}
    W, H, info = nmf(Y * scale, 4, max_iter=30, tol=0.0, **start)
    assert info.n_iter == 30
    # The factors are those of Y scaled by the square root of the scale, to rounding.
    root = np.sqrt(scale)
    np.testing.assert_allclose(W / root, W1, rtol=1e-7, atol=1e-9 * W1.max())
    np.testing.assert_allclose(H / root, H1, rtol=1e-7, atol=1e-9 * H1.max())
    np.testing.assert_allclose(info.errors, unscaled.errors, rtol=1e-8)
    # The true error, formed here in units where nothing underflows or overflows.
    assert info.errors[-1] == pytest.approx(relative_error(Y, W / root, H / root), rel=1e-9)
    assert info.data_norm == pytest.approx(np.linalg.norm(Y) * scale, rel=1e-12)


def test_nndsvda_at_extreme_scales_starts_and_runs_as_in_ordinary_units(rng):
    Y = low_rank_data(rng, 60, 20, 4, noise=0.3)
    _, _, unscaled = nmf(Y, 4, max_iter=30, tol=0.0)
    for scale in (1e-170, 1e160):
        W, H, info = nmf(Y * scale, 4, max_iter=30, tol=0.0)
        root = np.sqrt(scale)
        assert info.errors[-1] == pytest.approx(relative_error(Y, W / root, H / root), rel=1e-9)
        assert info.errors[-1] == pytest.approx(unscaled.errors[-1], rel=0.01)


def objective(Y, W, H, l1_W, l2_W, l1_H, l2_H):
    """scikit-learn's regularised objective, formed directly."""
    return (
        0.5 * np.linalg.norm(Y - W @ H) ** 2
        + l1_W * W.sum() + 0.5 * l2_W * (W**2).sum()
        + l1_H * H.sum() + 0.5 * l2_H * (H**2).sum()
    )  # fmt: skip


def weights(alpha_W, alpha_H, l1_ratio, n, m):
    """scikit-learn's scaling of the strengths: W's by n_features, H's by n_samples."""
    return (
        alpha_W * l1_ratio * m, alpha_W * (1 - l1_ratio) * m,
        alpha_H * l1_ratio * n, alpha_H * (1 - l1_ratio) * n,
    )  # fmt: skip


def assert_kkt(F, gradient, scale):
    """F >= 0 minimises a convex function of this gradient at F: the gradient is >= 0, and 0
    where F > 0."""
    assert (F >= 0).all()
    assert gradient.min() >= -1e-7 * scale
    np.testing.assert_allclose(F * gradient, 0.0, atol=1e-7 * scale * max(F.max(), 1e-300))


PENALTIES = [
    (0.01, "same", 0.0),
    (0.01, "same", 1.0),
    (0.02, 0.005, 0.5),
    (0.0, 0.05, 0.3),
]


@pytest.mark.parametrize("alpha_W, alpha_H, l1_ratio", PENALTIES)
def test_each_regularised_step_solves_its_subproblem(rng, alpha_W, alpha_H, l1_ratio):
    n, m, r = 50, 15, 4
    Y = low_rank_data(rng, n, m, r, noise=0.2)
    W0, H0 = random_start(rng, n, m, r)
    a_H = alpha_W if alpha_H == "same" else alpha_H
    l1_W, l2_W, l1_H, l2_H = weights(alpha_W, a_H, l1_ratio, n, m)
    penalty = {"alpha_W": alpha_W, "alpha_H": alpha_H, "l1_ratio": l1_ratio}
    kwargs = {"init": "custom", "W": W0, "H": H0, "tol": 0.0, **penalty}
    W_before, _, _ = nmf(Y, r, max_iter=3, **kwargs)
    W, H, info = nmf(Y, r, max_iter=4, **kwargs)
    scale = np.linalg.norm(Y) * (np.linalg.norm(W) + np.linalg.norm(H))
    # H of iteration 4 is solved given iteration 3's W, W given that H.
    assert_kkt(H, W_before.T @ (W_before @ H - Y) + l1_H + l2_H * H, scale)
    assert_kkt(W, (W @ H - Y) @ H.T + l1_W + l2_W * W, scale)
    # The penalised errors are the objective, formed directly, and never increase.
    total = objective(Y, W, H, l1_W, l2_W, l1_H, l2_H)
    assert info.penalised_errors[-1] == pytest.approx(
        np.sqrt(2 * total) / np.linalg.norm(Y), rel=1e-9
    )
    assert info.errors[-1] == pytest.approx(relative_error(Y, W, H), rel=1e-9)
    assert np.all(np.diff(info.penalised_errors) <= 1e-12 * info.penalised_errors[:-1])


@pytest.mark.filterwarnings("ignore:Maximum number of iterations:UserWarning")
@pytest.mark.parametrize(
    "alpha_W, alpha_H, l1_ratio", [(0.003, "same", 0.0), (0.003, "same", 1.0), (0.005, 0.001, 0.5)]
)
def test_the_regularised_objective_is_no_worse_than_scikit_learns_cd(
    rng, alpha_W, alpha_H, l1_ratio
):
    decomposition = pytest.importorskip("sklearn.decomposition")
    n, m, r = 120, 30, 5
    Y = low_rank_data(rng, n, m, r, noise=0.1)
    penalty = {"alpha_W": alpha_W, "alpha_H": alpha_H, "l1_ratio": l1_ratio}
    a_H = alpha_W if alpha_H == "same" else alpha_H
    strengths = weights(alpha_W, a_H, l1_ratio, n, m)
    ours, theirs = [], []
    # From one start the two methods may reach different local minima: the best of five.
    for _ in range(5):
        W0, H0 = random_start(rng, n, m, r)
        W, H, _ = nmf(Y, r, init="custom", W=W0, H=H0, max_iter=500, tol=1e-6, **penalty)
        cd = decomposition.NMF(r, init="custom", solver="cd", max_iter=2000, tol=1e-8, **penalty)
        W_cd = cd.fit_transform(Y, W=W0.copy(), H=H0.copy())
        ours.append(objective(Y, W, H, *strengths))
        theirs.append(objective(Y, W_cd, cd.components_, *strengths))
    assert min(ours) <= min(theirs) * (1 + 1e-3)


def test_a_nearly_exact_fit_reports_its_true_error_and_runs_on():
    Y, W0, H0 = near_exact_start(300, 20, 4)
    W, H, info = nmf(Y, 4, W=W0, H=H0, max_iter=100, tol=0.0)
    true = relative_error(Y, W, H)
    assert 0 < true < 1e-6
    # Where Gram products leave only the rounding of a difference, the error is formed directly.
    assert info.errors[-1] == pytest.approx(true, rel=1e-6)
    assert info.n_iter == 100


@pytest.fixture(scope="module")
def one_thread_digests():
    return json.loads(run_child("nmf_bits_child.py", env=nmf_child_environment(1)))


def nmf_child_environment(threads):
    # OpenBLAS's thread count follows OMP_NUM_THREADS too: both vary together, as users vary
    # them.
    return dict(os.environ, OMP_DYNAMIC="false", OMP_NUM_THREADS=str(threads))


@pytest.mark.parametrize("threads", [2, 5, 8], ids=lambda t: f"threads={t}")
def test_the_factors_and_info_are_the_same_bits_on_any_number_of_threads(
    one_thread_digests, threads
):
    found = json.loads(run_child("nmf_bits_child.py", env=nmf_child_environment(threads)))
    assert found == one_thread_digests
