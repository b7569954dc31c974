"""What the property tests of both methods share: the default method's absolute tolerances,
the bound on its rounding, the problems whose units those tolerances do not fit, and how arrays
are drawn."""

import math

import hypothesis.extra.numpy as hnp
import numpy as np
from hypothesis import strategies as st

# The default method's tolerances are absolute: a variable is freed only when its dual value
# exceeds `tol`, and a value at or below the clamp level after a step is set to zero. They are
# set for problems whose H and c have entries near 1 (docs/methods.md, "Which method"); a problem in
# other units may come back wrong, a small one as zeros.
TOL = 1e-10
CLAMP_LEVEL = 1e-12
EPS = np.finfo(np.float64).eps

# Drawn once at random: an optimum (0, 1e-12) at the clamp level. As it stands, the default
# method frees a variable, its step leaves both at or below the clamp level, and so on to the
# cap: it returns zeros. In its units, H / 8000 and c / 1e-8, it returns the optimum (0, 0.8),
# and gram_updates returns the optimum in either.
AT_THE_CLAMP_LEVEL = (np.array([[8000.0, 6000.0], [6000.0, 5000.0]]), np.array([[1e-8, 1e-8]]))
# The same cycle where H's diagonal spans eight decades loses an optimum (0, 5e-9) far above
# the clamp level; in its units, H / 1e8 and c / 1e-8, the default method finds it.
ACROSS_DECADES = (np.array([[1e8, 9999.0], [9999.0, 1.0]]), np.array([[1e-8, 1e-8]]))


def entries(draw, shape, elements):
    """An array as hypothesis draws it, often with repeated values and zeros, and in half the
    problems plus standard normal noise from a drawn seed, so that dense problems come too."""
    values = draw(hnp.arrays(np.float64, shape, elements=elements))
    if draw(st.booleans()):
        values += np.random.default_rng(draw(st.integers(0, 2**32 - 1))).standard_normal(shape)
    return values


def rounding_bound(A):
    """How far rounding may move the default method's g, relative to the row's scale: g is
    formed twice, by the method's least squares on the factor U of A, which are backward
    stable and so amplified by U's condition number, the square root of A's, and again by the
    oracle; each time as sums of K terms and c."""
    eigenvalues = np.linalg.eigvalsh(A)
    return 2 * (len(A) + 1) * EPS * math.sqrt(eigenvalues[-1] / eigenvalues[0])
