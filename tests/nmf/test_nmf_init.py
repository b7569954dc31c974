import numpy as np
import pytest
from nmf_twin import alternating_steps, relative_error

from tamso._nmf_init import (
    filled_at_random,
    filled_with_mean,
    initial_factors,
    leading_singular_triplets,
    nndsvd_factors,
)
from tamso.decomposition import nmf


def orthonormal(rng, n, k):
    return np.linalg.qr(rng.standard_normal((n, k)))[0]


def nndsvd_by_the_papers_steps(U, s, V):
    """Boutsidis & Gallopoulos (2008), Table 1, one singular pair at a time."""
    W, H = np.zeros(U.shape), np.zeros((len(s), V.shape[0]))
    W[:, 0], H[0] = np.sqrt(s[0]) * np.abs(U[:, 0]), np.sqrt(s[0]) * np.abs(V[:, 0])
    for j in range(1, len(s)):
        x, y = U[:, j], V[:, j]
        xp, xn, yp, yn = np.maximum(x, 0), np.maximum(-x, 0), np.maximum(y, 0), np.maximum(-y, 0)
        mp = np.linalg.norm(xp) * np.linalg.norm(yp)
        mn = np.linalg.norm(xn) * np.linalg.norm(yn)
        u, v, sigma = (xp, yp, mp) if mp > mn else (xn, yn, mn)
        W[:, j] = np.sqrt(s[j] * sigma) * u / np.linalg.norm(u)
        H[j] = np.sqrt(s[j] * sigma) * v / np.linalg.norm(v)
    return W, H


@pytest.mark.parametrize("n, m, k", [(50, 20, 5), (12, 40, 6)])
def test_the_singular_triplets_of_a_matrix_built_from_them(rng, n, m, k):
    U, V, s = orthonormal(rng, n, k), orthonormal(rng, m, k), np.arange(2.0 * k, k, -1.0)
    U_found, s_found, V_found = leading_singular_triplets((U * s) @ V.T, k)
    np.testing.assert_allclose(s_found, s, rtol=1e-12)
    signs = np.sign(np.sum(U_found * U, axis=0))
    np.testing.assert_allclose(U_found * signs, U, atol=1e-10)
    np.testing.assert_allclose(V_found * signs, V, atol=1e-10)


def test_nndsvd_selects_each_pairs_larger_part_and_scales_it(rng):
    U, V, s = orthonormal(rng, 30, 6), orthonormal(rng, 15, 6), np.linspace(9.0, 2.0, 6)
    W, H = nndsvd_factors(U, s, V)
    W_paper, H_paper = nndsvd_by_the_papers_steps(U, s, V)
    np.testing.assert_allclose(W, W_paper, rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(H, H_paper, rtol=1e-13, atol=1e-15)
    # A singular pair's sign is arbitrary; NNDSVD does not depend on it.
    flip = np.array([1, -1, 1, -1, -1, 1])
    W_flipped, H_flipped = nndsvd_factors(U * flip, s, V * flip)
    np.testing.assert_allclose(W_flipped, W, atol=1e-15)
    np.testing.assert_allclose(H_flipped, H, atol=1e-15)


def test_nndsvd_on_a_pair_whose_negative_part_is_larger():
    U = np.array([[0.6, 0.6], [0.8, -0.8]])
    V = np.array([[0.8, 0.1], [0.6, -0.9]])
    s = np.array([5.0, 2.0])
    W, H = nndsvd_factors(U, s, V)
    # Pair 2: m+ = 0.6 * 0.1, m- = 0.8 * 0.9, so the negative parts are taken.
    sigma = 0.8 * 0.9
    np.testing.assert_allclose(W[:, 1], [0.0, np.sqrt(2.0 * sigma)])
    np.testing.assert_allclose(H[1], [0.0, np.sqrt(2.0 * sigma)])
    np.testing.assert_allclose(W[:, 0], np.sqrt(5.0) * np.array([0.6, 0.8]))


def test_the_fills_of_nndsvda_and_nndsvdar_touch_only_the_zeros(rng):
    W = rng.random((20, 3)) * (rng.random((20, 3)) < 0.5)
    H = rng.random((3, 7)) * (rng.random((3, 7)) < 0.5)
    for filled_W, filled_H in [filled_with_mean(W, H, 2.0), filled_at_random(W, H, 2.0, rng)]:
        for filled, original in [(filled_W, W), (filled_H, H)]:
            kept = original > 0
            np.testing.assert_array_equal(filled[kept], original[kept])
            assert (filled[~kept] > 0).all()
    assert (filled_with_mean(W, H, 2.0)[0][W == 0] == 2.0).all()
    random_W, _ = filled_at_random(W, H, 2.0, rng)
    assert random_W[W == 0].max() <= 2.0 / 100


def test_random_factors_are_half_normal_scaled_by_the_root_of_the_mean_over_the_rank(rng):
    Y = 3.0 * rng.random((4000, 200))
    W, H = initial_factors(Y, 8, "random", np.random.default_rng(0))
    scale = np.sqrt(Y.mean() / 8)
    for factor in (W / scale, H / scale):
        assert (factor >= 0).all()
        # |N(0, 1)|: mean sqrt(2 / pi), mean square 1.
        assert factor.mean() == pytest.approx(np.sqrt(2 / np.pi), rel=0.02)
        assert (factor**2).mean() == pytest.approx(1.0, rel=0.03)


@pytest.mark.parametrize("init", ["random", "nndsvd", "nndsvda", "nndsvdar"])
def test_the_recorded_start_is_that_inits_factors(rng, init):
    Y = rng.random((60, 15))
    W0, H0 = initial_factors(Y, 4, init, np.random.default_rng(3))
    _, _, info = nmf(Y, 4, init=init, random_state=3, max_iter=1)
    # Entry 0 is the start with W solved given the init's H.
    ((W_start, H_start),) = alternating_steps(Y, W0, H0, 0)
    assert info.errors[0] == pytest.approx(relative_error(Y, W_start, H_start), rel=1e-9)
    assert (W0 >= 0).all() and (H0 >= 0).all()
    if init != "nndsvd":
        assert (W0 > 0).all() and (H0 > 0).all()
