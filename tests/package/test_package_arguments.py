"""The package function's arguments: how they are converted, the one order in which they are
checked for both methods and both paths, and messages that show what was received."""

import decimal
import re

import dask.array as da
import numpy as np
import pytest

from tamso.solvers import solve_nonneg_lstsq, solve_nonneg_qp_batch
from tamso.testing import MESSAGES, random_pd

GRAM = {"method": "gram_updates"}
METHOD_KEYWORDS = [pytest.param({}, id="factor_qr"), pytest.param(GRAM, id="gram_updates")]

H2 = np.array([[2.0, 0.5], [0.5, 1.0]])
C2 = np.ones((3, 2))


def exactly(message):
    return f"^{re.escape(message)}$"


def on_path(path, C):
    """C as the in-memory call or the Dask path receives it."""
    if path == "dask" and isinstance(C, np.ndarray):
        return da.from_array(C, chunks=2)
    return C


NAN_SPELLINGS = {
    "float": float("nan"),
    "float32": np.float32("nan"),
    "0-d-array": np.array(np.nan),
    "0-d-float32-array": np.array(np.nan, dtype=np.float32),
    "decimal": decimal.Decimal("nan"),
    "longdouble": np.longdouble("nan"),
}


@pytest.mark.parametrize("keywords", METHOD_KEYWORDS)
@pytest.mark.parametrize("value", list(NAN_SPELLINGS.values()), ids=list(NAN_SPELLINGS))
@pytest.mark.parametrize("name", ["jitter", "tol"])
def test_every_value_that_converts_to_a_nan_is_refused(name, value, keywords):
    with pytest.raises(ValueError, match=exactly(MESSAGES[f"{name.upper()}_NAN"])):
        solve_nonneg_qp_batch(H2, C2, **{name: value}, **keywords)


@pytest.mark.parametrize("keywords", METHOD_KEYWORDS)
@pytest.mark.parametrize(
    "spell",
    [np.array, np.float32, decimal.Decimal, lambda v: np.array(v, dtype=np.longdouble)],
    ids=["0-d-array", "float32", "decimal", "longdouble"],
)
def test_a_real_number_in_any_spelling_gives_the_bits_of_its_float(rng, spell, keywords):
    H, C = random_pd(rng, 6, 30)
    jitter, tol = float(spell(0.25)), float(spell(1e-3))  # exact in every spelling
    expected = solve_nonneg_qp_batch(H, C, jitter, 5, tol, **keywords)
    X = solve_nonneg_qp_batch(H, C, spell(0.25), np.int16(5), spell(1e-3), **keywords)
    assert X.tobytes() == expected.tobytes()


NOT_AN_INTEGER = "max_outer_iter must be an integer or None"


@pytest.mark.parametrize("keywords", METHOD_KEYWORDS)
@pytest.mark.parametrize(
    "arguments, options, message",
    [
        ((H2, C2), {"max_outer_iter": 200.0}, f"{NOT_AN_INTEGER}: got float"),
        ((H2, C2), {"max_outer_iter": np.float64(3)}, f"{NOT_AN_INTEGER}: got float64"),
        ((H2, C2), {"max_outer_iter": "3"}, f"{NOT_AN_INTEGER}: got str"),
        ((H2, C2), {"jitter": "1e-10"}, "jitter must be a real number: got str"),
        ((H2, C2), {"tol": None}, "tol must be a real number: got NoneType"),
        ((H2, C2), {"tol": np.ones(2)}, "tol must be a real number: got ndarray"),
        ((H2, "abc"), {}, "C cannot be converted to a float64 array: could not convert string"),
        (({"not": "an array"}, C2), {}, "H cannot be converted to a float64 array"),
        (([[1.0], [1.0, 2.0]], C2), {}, "H cannot be converted to a float64 array"),
    ],
    ids=[
        "float-cap",
        "numpy-float-cap",
        "string-cap",
        "string-jitter",
        "none-tol",
        "array-tol",
        "string-C",
        "dict-H",
        "ragged-H",
    ],
)
def test_arguments_that_do_not_convert_raise_type_error_naming_them(
    arguments, options, message, keywords
):
    with pytest.raises(TypeError, match=f"^{re.escape(message)}"):
        solve_nonneg_qp_batch(*arguments, **options, **keywords)


BAD_H = np.ones((2, 3))
NOT_PSD_H = -H2
H_SHAPE = f"{MESSAGES['H_SHAPE']}: got shape (2, 3)"
C_SHAPE = f"{MESSAGES['C_SHAPE']}: got C of shape (3, 3) and H of shape (2, 2)"
X0_SHAPE = f"{MESSAGES['X0_SHAPE']}: got X0 of shape (2, 2) and C of shape (3, 2)"
NEGATIVE_CAP = "max_outer_iter must not be negative: got -1"
GRAM_ONLY = "X0 and return_info are only taken by method='gram_updates'"
UNKNOWN_METHOD = "method must be one of 'factor_qr', 'gram_updates', not 'qr'"

# Each call has two faults or more; the first in the order of the checks is the one raised:
# conversion and types, the method and its keywords, the shapes of H, C and X0, the values of
# the scalars, the factorisation. (methods the row applies to, arguments, error, message)
ORDER = {
    "conversion-before-method": (
        "both",
        (H2, C2),
        {"jitter": "x", "method": "qr"},
        TypeError,
        "jitter must be a real number: got str",
    ),
    "conversion-before-shapes": (
        "both",
        (BAD_H, C2),
        {"max_outer_iter": 1.5},
        TypeError,
        "max_outer_iter must be an integer or None: got float",
    ),
    "H-conversion-before-method": (
        "memory",
        ("abc", C2),
        {"method": "qr"},
        TypeError,
        # Followed by NumPy's own words.
        "H cannot be converted to a float64 array: ",
    ),
    "method-before-shapes": ("both", (BAD_H, C2), {"method": "qr"}, ValueError, UNKNOWN_METHOD),
    "keywords-before-shapes": (
        "factor_qr",
        (BAD_H, C2),
        {"X0": np.ones((2, 2))},
        ValueError,
        GRAM_ONLY,
    ),
    "H-before-C": ("both", (BAD_H, np.ones((3, 3))), {}, ValueError, H_SHAPE),
    "C-before-X0": (
        "gram_updates",
        (H2, np.ones((3, 3))),
        {"X0": np.ones((2, 2))},
        ValueError,
        C_SHAPE,
    ),
    "shapes-before-values": (
        "both",
        (BAD_H, C2),
        {"tol": np.nan, "max_outer_iter": -1},
        ValueError,
        H_SHAPE,
    ),
    "X0-before-values": (
        "gram_updates",
        (H2, C2),
        {"X0": np.ones((2, 2)), "jitter": np.nan},
        ValueError,
        X0_SHAPE,
    ),
    "nan-before-cap": (
        "both",
        (H2, C2),
        {"jitter": np.nan, "max_outer_iter": -1},
        ValueError,
        MESSAGES["JITTER_NAN"],
    ),
    "C-before-factorisation": ("both", (NOT_PSD_H, np.ones((3, 3))), {}, ValueError, C_SHAPE),
    "X0-before-factorisation": (
        "gram_updates",
        (NOT_PSD_H, C2),
        {"X0": np.ones((2, 2))},
        ValueError,
        X0_SHAPE,
    ),
    "cap-before-factorisation": (
        "both",
        (NOT_PSD_H, C2),
        {"max_outer_iter": -1},
        ValueError,
        NEGATIVE_CAP,
    ),
}


def order_cases():
    for name, (methods, arguments, keywords, error, message) in ORDER.items():
        for method in ("factor_qr", "gram_updates"):
            if methods not in ("both", "memory", method):
                continue
            for path in ("memory", "dask"):
                if methods == "memory" and path == "dask":
                    continue
                yield pytest.param(
                    method, path, arguments, keywords, error, message, id=f"{name}-{method}-{path}"
                )


@pytest.mark.parametrize("method, path, arguments, keywords, error, message", list(order_cases()))
def test_the_first_fault_in_the_checks_order_is_raised(
    method, path, arguments, keywords, error, message
):
    H, C = arguments
    keywords = {"method": method, **keywords}
    pattern = f"^{re.escape(message)}" if message.endswith(": ") else exactly(message)
    with pytest.raises(error, match=pattern):
        solve_nonneg_qp_batch(H, on_path(path, C), **keywords)


@pytest.mark.parametrize("path", ["memory", "dask"])
@pytest.mark.parametrize("keywords", METHOD_KEYWORDS)
def test_a_negative_cap_is_refused_by_the_packages_name_for_it(keywords, path):
    too_large = f"max_outer_iter must be less than 2**31: got {2**31}"
    for cap, message in [(-1, NEGATIVE_CAP), (2**31, too_large)]:
        with pytest.raises(ValueError, match=exactly(message)):
            solve_nonneg_qp_batch(H2, on_path(path, C2), max_outer_iter=cap, **keywords)


@pytest.mark.parametrize("path", ["memory", "dask"])
def test_x0_must_have_the_shape_of_a_single_row(path):
    # A batch of one row beside a single row is refused on both paths alike.
    c = on_path(path, np.ones(2))
    message = f"{MESSAGES['X0_SHAPE']}: got X0 of shape (1, 2) and C of shape (2,)"
    with pytest.raises(ValueError, match=exactly(message)):
        solve_nonneg_qp_batch(H2, c, X0=np.ones((1, 2)), **GRAM)


@pytest.mark.parametrize("keywords", METHOD_KEYWORDS)
@pytest.mark.parametrize(
    "H, C, message",
    [
        (np.ones((5, 4)), np.ones((3, 4)), f"{MESSAGES['H_SHAPE']}: got shape (5, 4)"),
        (np.ones(3), np.ones((3, 3)), f"{MESSAGES['H_SHAPE']}: got shape (3,)"),
        (
            np.eye(3),
            np.ones((4, 5, 20)),
            f"{MESSAGES['C_SHAPE']}: got C of shape (4, 5, 20) and H of shape (3, 3)",
        ),
        (np.eye(3), np.ones(()), f"{MESSAGES['C_SHAPE']}: got C of shape () and H of shape (3, 3)"),
        (
            np.zeros((0, 0)),
            np.empty((2**16, 2**15, 0)),
            f"{MESSAGES['TOO_MANY_ROWS']}: got C of shape (65536, 32768, 0)",
        ),
    ],
    ids=["H-5x4", "H-1-D", "C-stack-of-wrong-width", "C-0-D", "stack-of-2**31-rows"],
)
def test_shape_errors_give_the_native_sentence_and_the_shapes_received(H, C, message, keywords):
    with pytest.raises(ValueError, match=exactly(message)):
        solve_nonneg_qp_batch(H, C, **keywords)


# The least-squares front door hands its options to the batch solver's checks: the same fault
# gets the same words from both. Each door is called with K variables.
FRONT_DOORS = {
    "solve_nonneg_qp_batch": lambda K, **options: solve_nonneg_qp_batch(
        np.eye(K), np.ones((3, K)), **options
    ),
    "solve_nonneg_lstsq": lambda K, **options: solve_nonneg_lstsq(
        np.eye(4)[:, :K], np.ones((3, 4)), **options
    ),
}
TOO_LARGE_CAP = f"max_outer_iter must be less than 2**31: got {2**31}"
# (K, options, error, message)
OPTION_FAULTS = {
    "jitter-nan": (2, {"jitter": np.nan}, ValueError, MESSAGES["JITTER_NAN"]),
    "tol-nan": (2, {"tol": np.float32("nan")}, ValueError, MESSAGES["TOL_NAN"]),
    "negative-cap": (2, {"max_outer_iter": -1}, ValueError, NEGATIVE_CAP),
    "cap-2**31": (2, {"max_outer_iter": 2**31}, ValueError, TOO_LARGE_CAP),
    "float-cap": (2, {"max_outer_iter": 2.0}, TypeError, f"{NOT_AN_INTEGER}: got float"),
    "string-tol": (2, {"tol": "0"}, TypeError, "tol must be a real number: got str"),
    "simplex-of-no-variable": (
        0,
        {"sum_to_one": True},
        ValueError,
        "sum_to_one needs at least one variable",
    ),
}


def option_fault_cases():
    for name, (K, options, error, message) in OPTION_FAULTS.items():
        for method in ("factor_qr", "gram_updates"):
            # factor_qr refuses sum_to_one itself.
            if "sum_to_one" in options and method == "factor_qr":
                continue
            for door in FRONT_DOORS:
                yield pytest.param(
                    door,
                    K,
                    {"method": method, **options},
                    error,
                    message,
                    id=f"{name}-{method}-{door}",
                )


@pytest.mark.parametrize("door, K, options, error, message", list(option_fault_cases()))
def test_both_front_doors_refuse_a_bad_option_in_the_same_words(door, K, options, error, message):
    with pytest.raises(error, match=exactly(message)):
        FRONT_DOORS[door](K, **options)
