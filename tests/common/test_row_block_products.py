"""The native products of many rows that the NMF's steps and least squares use, against NumPy."""

import json
import os
import re

import numpy as np
import pytest
from child_process import run_child
from threadpoolctl import threadpool_limits

from tamso._tamso_gram import (
    row_block_cross,
    row_block_inner,
    row_block_residual_norms,
    row_block_times,
)
from tamso.testing import MESSAGES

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
    X = rng.standard_normal((A.shape[0], 9))
    np.testing.assert_allclose(
        row_block_residual_norms(X, B, A), np.linalg.norm(X @ B.T - A, axis=1), rtol=1e-12
    )


def test_a_products_own_transpose_is_exactly_symmetric_and_numpys_to_rounding(rng):
    # 300 columns: tiles of the output on and off the diagonal, and a partial tile.
    A = rng.standard_normal((3000, 300))
    gram = row_block_cross(A, A)
    np.testing.assert_array_equal(gram, gram.T)
    np.testing.assert_allclose(gram, A.T @ A, rtol=1e-12, atol=1e-11)
    # The same numbers in another buffer take the general path, to rounding the same.
    np.testing.assert_allclose(row_block_cross(A, A.copy()), gram, rtol=1e-12, atol=1e-11)


@pytest.mark.parametrize(
    "rows, a, b",
    [(1100, 1700, 10), (2100, 200, 20), (3000, 64, 1), (1100, 300, 129)],
    ids=["two-tiles-of-all-rows", "one-tile", "one-column", "wide"],
)
def test_a_cross_product_is_numpys_to_rounding_in_tiles_of_every_shape(rng, rows, a, b):
    # Tiles of all of A's columns where B is narrow, more than one where A is wide; 128 columns
    # of B a tile where it is wide.
    A, W = rng.standard_normal((rows, a)), rng.standard_normal((rows, b))
    got = row_block_cross(A, W)
    np.testing.assert_allclose(got, A.T @ W, rtol=1e-12, atol=1e-12 * np.sqrt(rows))
    with threadpool_limits(3, user_api="openmp"):
        np.testing.assert_array_equal(row_block_cross(A, W), got)


def every_product(A, W, B, G, X):
    """Each product of these operands, down each of its paths: float32 rows, a product of many
    tiles and spans of rows, and a matrix's product with itself."""
    return (
        row_block_times(A, B),
        row_block_times(A.astype(np.float32), B),
        row_block_cross(A, W),
        row_block_cross(G, G),
        row_block_cross(G, G[:, ::-1]),
        row_block_inner(A, A),
        row_block_residual_norms(X, B, A),
        row_block_residual_norms(X, B, A.astype(np.float32)),
    )


@pytest.mark.parametrize("threads", [2, 3, 7])
def test_the_products_are_the_same_bits_on_any_number_of_threads(rng, threads):
    A, W, B = rng.random((9000, 40)), rng.random((9000, 5)), rng.random((40, 5))
    G, X = rng.random((5000, 300)), rng.random((9000, 5))
    with threadpool_limits(1, user_api="openmp"):
        one = every_product(A, W, B, G, X)
    with threadpool_limits(threads, user_api="openmp"):
        many = every_product(A, W, B, G, X)
    for mine, theirs in zip(many, one, strict=True):
        np.testing.assert_array_equal(mine, theirs)


@pytest.mark.parametrize("start", [1, 3, 1000, 1023, 2049])
def test_a_rows_products_are_the_same_bits_wherever_it_lies(rng, start):
    # What a Dask batch relies on: its blocks start anywhere, the in-memory call at row 0.
    A, B = rng.standard_normal((3000, 37)), rng.standard_normal((37, 11))
    X = rng.standard_normal((3000, 11))
    for rows in (A, A.astype(np.float32)):
        whole = row_block_times(rows, B), row_block_residual_norms(X, B, rows)
        part = (
            row_block_times(rows[start:], B),
            row_block_residual_norms(X[start:], B, rows[start:]),
        )
        for got, want in zip(part, whole, strict=True):
            np.testing.assert_array_equal(got, want[start:])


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


def test_residual_norms_of_mismatched_shapes_are_refused():
    with pytest.raises(
        ValueError,
        match=r"^B must have X's rows and A's rows as columns, got "
        r"shapes \(4, 3\) and \(4, 6\)$",
    ):
        row_block_residual_norms(np.ones((4, 3)), np.ones((5, 3)), np.ones((4, 6)))


COMPLEX_CALLS = {
    "times": (row_block_times, "A", lambda z, r: (z, r.T)),
    "times-small": (row_block_times, "B", lambda z, r: (r, z.T)),
    "cross": (row_block_cross, "B", lambda z, r: (r, z)),
    "inner": (row_block_inner, "A", lambda z, r: (z, r)),
    "residual-norms": (row_block_residual_norms, "B", lambda z, r: (r[:, :2], r[:2], z)),
    "a-list": (row_block_cross, "A", lambda z, r: (z.tolist(), r)),
}


@pytest.mark.parametrize("name", sorted(COMPLEX_CALLS))
def test_complex_input_is_refused_by_its_name_not_cast(name):
    call, refused, arguments = COMPLEX_CALLS[name]
    Z = np.ones((4, 3)) + 1j
    with pytest.raises(TypeError, match=rf"^{refused}{re.escape(MESSAGES['COMPLEX'])}$"):
        call(*arguments(Z, np.ones((4, 3))))


def child(mode, product, threads):
    environment = dict(os.environ, OMP_DYNAMIC="false", OMP_NUM_THREADS=str(threads))
    return json.loads(run_child("products_child.py", mode, product, env=environment))


@pytest.mark.plain_memory
@pytest.mark.parametrize("product", ["cross", "cross-of-itself"])
def test_a_cross_product_holds_no_partial_product_per_block_of_rows(product):
    # Y of 8192 × 1000 (62 MiB) gives an 8 MiB product; one partial product per block of 1024
    # rows would hold 64 MiB besides.
    observed = child("peak", product, threads=4)
    assert observed["added"] < 3 * observed["output"], observed


PRODUCTS = ["cross", "cross-of-itself", "times", "residual-norms"]


@pytest.mark.parametrize("product", [*PRODUCTS, "inner"])
def test_a_small_product_starts_no_helper_and_a_large_one_the_whole_team(product):
    # A few thousand rows of two columns are several blocks of rows but microseconds of work:
    # waking a helper for them costs more than it saves.
    assert child("helpers", product, threads=8) == {"small": 0, "large": 7}


@pytest.mark.parametrize("product", PRODUCTS)
def test_sigint_interrupts_a_long_product_within_half_a_second(product):
    # Each product runs for seconds on two threads; a signal seen only at its end comes late.
    observed = child("interrupt", product, threads=2)
    assert observed["raised"] == "KeyboardInterrupt", observed
    assert observed["delay"] < 0.5, observed
    assert observed["next_call_correct"], observed


def processor_has_avx2():
    with open("/proc/cpuinfo") as info:
        return any(line.startswith("flags") and " avx2" in line for line in info)


@pytest.mark.skipif(not processor_has_avx2(), reason="both builds run the baseline kernels")
def test_the_avx2_kernels_give_the_baseline_kernels_bits(rng, baseline_products):
    # Widths that fill the wide vectors, leave a narrow one over and leave single lanes; A' B
    # of a narrow B (tiles of all of A's columns) and of a wide one, and A' A.
    for a, b in [(37, 11), (64, 10), (200, 20), (300, 131)]:
        A, W = rng.standard_normal((2500, a)), rng.standard_normal((2500, b))
        B, X = rng.standard_normal((a, b)), rng.standard_normal((2500, a))
        for name, arguments in [
            ("row_block_times", (A, B)),
            ("row_block_times", (A.astype(np.float32), B)),
            ("row_block_cross", (A, W)),
            ("row_block_cross", (A, A)),
            ("row_block_residual_norms", (X, A[:b], W)),
        ]:
            ours = globals()[name](*arguments)
            baseline = getattr(baseline_products, name)(*arguments)
            np.testing.assert_array_equal(ours, baseline, err_msg=f"{name} {a} x {b}")
