"""The native products of many rows that the NMF's steps use, against NumPy."""

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

from tamso._tamso_gram import row_block_cross, row_block_inner, row_block_times

# Rows across block boundaries: fewer than one block, exactly two, and a partial last block.
ROWS = [0, 1, 1000, 2048, 5000]


@pytest.fixture(params=ROWS, ids=lambda n: f"{n}-rows")
def tall(request, rng):
    n = request.param
    return rng.standard_normal((n, 37)), rng.standard_normal((n, 6))


def test_the_products_are_numpys_to_rounding(tall, rng):
    A, W = tall
    B = rng.standard_normal((37, 9))
    scale = np.abs(A).sum() + 1.0
    np.testing.assert_allclose(row_block_times(A, B), A @ B, rtol=1e-12, atol=1e-12 * scale)
    np.testing.assert_allclose(row_block_cross(A, W), A.T @ W, rtol=1e-12, atol=1e-12 * scale)
    assert row_block_inner(A, A) == pytest.approx(np.vdot(A, A), rel=1e-12, abs=1e-300)
    assert row_block_times(A, B).shape == (A.shape[0], 9)
    assert row_block_cross(A, W).shape == (37, 6)


@pytest.mark.parametrize("threads", [1, 2, 7])
def test_the_products_are_the_same_bits_on_any_number_of_threads(rng, threads):
    A, W, B = rng.random((9000, 40)), rng.random((9000, 5)), rng.random((40, 5))
    with threadpool_limits(1, user_api="openmp"):
        one = (row_block_times(A, B), row_block_cross(A, W), row_block_inner(A, A))
    with threadpool_limits(threads, user_api="openmp"):
        many = (row_block_times(A, B), row_block_cross(A, W), row_block_inner(A, A))
    for mine, theirs in zip(many, one, strict=True):
        np.testing.assert_array_equal(mine, theirs)


def test_other_layouts_and_dtypes_are_converted(rng):
    A = rng.random((3000, 8))
    B = rng.random((5, 8))
    expected = A @ B.T
    # A transposed view, a Fortran-ordered copy, float32 and a view off an 8-byte boundary.
    np.testing.assert_allclose(row_block_times(A, B.T), expected, rtol=1e-13)
    np.testing.assert_allclose(row_block_times(np.asfortranarray(A), B.T), expected, rtol=1e-13)
    A32 = A.astype(np.float32)
    np.testing.assert_allclose(row_block_times(A32, B.T), A32.astype(float) @ B.T, rtol=1e-13)
    raw = np.zeros(A.size * 8 + 4, dtype=np.uint8)[4:].view(np.float64).reshape(A.shape)
    raw[...] = A
    np.testing.assert_allclose(row_block_cross(raw, raw), A.T @ A, rtol=1e-13)


@pytest.mark.parametrize(
    "call, A, B, message",
    [
        (row_block_times, np.ones(4), np.ones((4, 2)), r"A must be a 2D array, got shape \(4,\)"),
        (row_block_times, np.ones((4, 3)), np.ones((2, 2)),
         r"A's columns must match B's rows, got shapes \(4, 3\) and \(2, 2\)"),
        (row_block_cross, np.ones((4, 3)), np.ones((5, 3)),
         r"A and B must have the same rows, got shapes \(4, 3\) and \(5, 3\)"),
        (row_block_inner, np.ones((4, 3)), np.ones((4, 2)),
         r"A and B must have the same shape, got shapes \(4, 3\) and \(4, 2\)"),
        (row_block_inner, np.ones((4, 3)), np.ones((2, 2, 3)), r"B must be a 2D array"),
    ],
    ids=["times-1d", "times-inner-sizes", "cross-rows", "inner-shapes", "inner-3d"],
)  # fmt: skip
def test_mismatched_shapes_are_refused(call, A, B, message):
    with pytest.raises(ValueError, match=message):
        call(A, B)
