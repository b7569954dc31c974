import re
import tracemalloc

import numpy as np
import pytest
from nmf_twin import relative_error

from tamso.decomposition import NMF, nmf

sparse = pytest.importorskip("scipy.sparse")


def sparse_data(rng, n, m, r, density=0.2):
    """Y = A B with sparse, non-negative A and B, plus sparse noise: about density n m
    non-zeros, a term-document-like matrix."""
    A = rng.random((n, r)) * (rng.random((n, r)) < 0.5)
    B = rng.random((r, m)) * (rng.random((r, m)) < 0.5)
    Y = (A @ B) * (rng.random((n, m)) < density)
    return Y + 0.05 * rng.random((n, m)) * (rng.random((n, m)) < density / 4)


FORMATS = [sparse.csr_array, sparse.csc_array, sparse.csr_matrix, sparse.csc_matrix]


@pytest.mark.parametrize("to_sparse", FORMATS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("init", ["custom", "nndsvd", "nndsvda", "random"])
def test_a_sparse_y_is_factored_as_its_dense_twin(rng, to_sparse, init):
    Y = sparse_data(rng, 80, 40, 4)
    W0, H0 = 0.5 + rng.random((80, 4)), 0.5 + rng.random((4, 40))
    start = {"W": W0, "H": H0} if init == "custom" else {"init": init, "random_state": 2}
    kwargs = {"max_iter": 15, "tol": 0.0, "alpha_W": 0.001, "l1_ratio": 0.5, **start}
    W, H, info = nmf(Y, 4, **kwargs)
    Y_sparse = to_sparse(Y)
    W_s, H_s, info_s = nmf(Y_sparse, 4, **kwargs)
    # The start's SVD comes from ARPACK rather than an eigendecomposition: equal to rounding.
    np.testing.assert_allclose(info_s.errors, info.errors, rtol=1e-7)
    np.testing.assert_allclose(W_s, W, rtol=1e-6, atol=1e-8 * W.max())
    np.testing.assert_allclose(H_s, H, rtol=1e-6, atol=1e-8 * H.max())
    assert info_s.errors[-1] == pytest.approx(relative_error(Y, W_s, H_s), rel=1e-9)
    assert info_s.data_norm == pytest.approx(np.linalg.norm(Y), rel=1e-12)
    np.testing.assert_array_equal(Y_sparse.toarray(), Y)  # the input is left as it was


def test_a_sparse_y_at_an_extreme_scale_and_of_float32(rng):
    Y = sparse_data(rng, 60, 30, 3)
    _, _, unscaled = nmf(Y, 3, init="nndsvd", max_iter=10, tol=0.0)
    _, _, info = nmf(sparse.csr_array(Y * 1e-170), 3, init="nndsvd", max_iter=10, tol=0.0)
    np.testing.assert_allclose(info.errors, unscaled.errors, rtol=1e-7)
    W, H, _ = nmf(sparse.csr_array(Y.astype(np.float32)), 3, max_iter=5)
    assert W.dtype == H.dtype == np.float32


def test_a_large_sparse_y_needs_memory_in_proportion_to_its_non_zeros(rng):
    n, m, nnz = 40_000, 5_000, 200_000  # dense, Y would take 1.6 GB
    rows, columns = rng.integers(0, n, nnz), rng.integers(0, m, nnz)
    Y = sparse.csr_array((rng.random(nnz), (rows, columns)), shape=(n, m))
    tracemalloc.start()
    try:
        W, H, info = nmf(Y, 5, max_iter=3, tol=0.0)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert info.n_iter == 3 and W.shape == (n, 5) and H.shape == (5, m)
    # Y's own copy (12 bytes a non-zero and a row pointer), the factors and the steps' n × r
    # and m × r products: tens of MB, where one dense copy of Y is 1.6 GB.
    assert peak < 60e6


def test_the_estimator_takes_sparse_x(rng):
    X = sparse_data(rng, 70, 30, 3)
    model = NMF(3, max_iter=20, tol=0.0)
    W_dense = model.fit_transform(X)
    W = NMF(3, max_iter=20, tol=0.0).fit_transform(sparse.csc_matrix(X))
    np.testing.assert_allclose(W, W_dense, rtol=1e-6, atol=1e-8 * W.max())
    np.testing.assert_allclose(
        model.transform(sparse.csr_array(X)), model.transform(X), rtol=1e-9, atol=1e-12
    )


@pytest.mark.parametrize(
    "Y, error, message",
    [
        (sparse.csr_array(-np.eye(3)), ValueError, "Negative values in data: Y must be "
         "non-negative, and its smallest entry is -1.0"),
        (sparse.csr_array(np.diag([1.0, np.nan, 1.0])), ValueError, "Y must be finite; it holds 1 "
         "NaN or infinite entries"),
        (sparse.csr_array((0, 3)), ValueError, "Found array with 0 sample(s)"),
        (sparse.csr_array(np.eye(3) * 1j), ValueError, "Complex data not supported: Y is "
         "complex128"),
    ],
    ids=["negative", "nan", "empty", "complex"],
)  # fmt: skip
def test_bad_sparse_data_is_refused(Y, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}"):
        nmf(Y, 2)


def test_a_dask_array_of_sparse_blocks_is_refused_saying_what_to_pass():
    da = pytest.importorskip("dask.array")
    lazy = da.from_array(np.eye(6), chunks=(3, -1)).map_blocks(sparse.csr_matrix)
    with pytest.raises(TypeError, match=r"^Y is a Dask array of sparse blocks"):
        nmf(lazy, 2)
