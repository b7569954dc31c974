import fractions

import numpy as np
import pytest
from boundary_contract import unaligned

from tamso.testing import random_pd

KEYWORDS = ("H", "C", "jitter", "max_outer_iter", "tol")


@pytest.fixture
def problem(rng):
    return random_pd(rng, 6, 40)


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def test_defaults_are_the_documented_values(solve, problem):
    H, C = problem
    assert same_bits(solve(H, C), solve(H, C, 1e-10, 200, 1e-10))


def test_every_parameter_can_be_passed_by_keyword(solve, problem):
    H, C = problem
    values = (H, C, 1e-3, 7, 1e-6)
    by_keyword = solve(**dict(zip(KEYWORDS, values, strict=True)))
    assert same_bits(by_keyword, solve(*values))
    # The arguments really reach the solver: other values give other results.
    assert not same_bits(by_keyword, solve(H, C))


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda a: a.tolist(), id="nested-lists"),
        pytest.param(np.asfortranarray, id="column-major"),
        pytest.param(lambda a: np.repeat(a, 2, axis=1)[:, ::2], id="strided-view"),
        pytest.param(lambda a: a.astype(np.longdouble), id="longdouble"),
        # C-contiguous float64 that starts one byte past an element boundary: read in place it
        # would be misaligned (the sanitizer build reports that).
        pytest.param(unaligned, id="unaligned"),
    ],
)
def test_array_arguments_that_need_conversion_give_the_same_result(solve, problem, convert):
    H, C = problem
    assert same_bits(solve(convert(H), convert(C)), solve(H, C))


def test_integer_float32_and_read_only_arrays_are_converted(solve):
    H = np.array([[4, 1], [1, 3]], dtype=np.int32)
    C = np.array([[2, -1], [5, 7], [0, 0]], dtype=np.int8)
    reference = solve(H.astype(np.float64), C.astype(np.float64))
    assert same_bits(solve(H, C), reference)
    assert same_bits(solve(H.astype(np.float32), C.astype(np.float32)), reference)
    H_read_only, C_read_only = H.astype(np.float64), C.astype(np.float64)
    H_read_only.flags.writeable = False
    C_read_only.flags.writeable = False
    assert same_bits(solve(H_read_only, C_read_only), reference)


@pytest.mark.parametrize("name", ["jitter", "tol"])
def test_int_zero_is_accepted_as_a_float(solve, problem, name):
    H, C = problem
    assert same_bits(solve(H, C, **{name: 0}), solve(H, C, **{name: 0.0}))


@pytest.mark.parametrize(
    "max_outer_iter",
    [np.int64(3), fractions.Fraction(3), 3],
    ids=["numpy-int", "integer-conversion", "int"],
)
def test_max_outer_iter_takes_integers_and_integer_conversions(solve, problem, max_outer_iter):
    H, C = problem
    assert same_bits(solve(H, C, max_outer_iter=max_outer_iter), solve(H, C, max_outer_iter=3))


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param((np.eye(2), np.ones((1, 2))), {"max_outer_iter": 200.0}, id="float-iter"),
        pytest.param((np.eye(2), np.ones((1, 2))), {"max_outer_iter": 2**31}, id="iter-2**31"),
        pytest.param(
            (np.eye(2), np.ones((1, 2))), {"max_outer_iter": -(2**31) - 1}, id="iter-below-int32"
        ),
        pytest.param((np.eye(2), np.ones((1, 2))), {"jitter": "1e-10"}, id="string-jitter"),
        pytest.param((np.eye(2), np.ones((1, 2))), {"tol": None}, id="none-tol"),
        pytest.param((np.eye(2), "abc"), {}, id="string-C"),
        pytest.param(({"not": "an array"}, np.ones((1, 2))), {}, id="dict-H"),
        pytest.param(([[1.0], [1.0, 2.0]], np.ones((1, 2))), {}, id="ragged-H"),
        pytest.param((np.eye(2),), {}, id="missing-C"),
        pytest.param((np.eye(2), np.ones((1, 2)), 1e-10, 200, 1e-10, 0), {}, id="six-args"),
        pytest.param((np.eye(2), np.ones((1, 2))), {"tolerance": 1e-10}, id="unknown-keyword"),
        pytest.param((), {"h": np.eye(2), "C": np.ones((1, 2))}, id="lower-case-h"),
    ],
)
def test_arguments_that_do_not_convert_raise_type_error(solve, args, kwargs):
    with pytest.raises(TypeError, match=r"^batched_solve_nonneg_qp\(\): incompatible function"):
        solve(*args, **kwargs)


def test_conversion_is_checked_before_shapes(solve):
    # H's shape is wrong too, but the unconvertible C is reported first.
    with pytest.raises(TypeError):
        solve(np.ones((2, 3)), "abc")
    with pytest.raises(TypeError):
        solve(np.ones(3), np.ones((1, 3)), max_outer_iter=1.5)
