"""Oracles of the test suite that are not part of tamso.testing: the Gram-space method's own
optimality measure and SciPy's answers to the same problems."""

import numpy as np
from scipy.optimize import nnls

from tamso.testing import kkt_violation, least_squares_form


def gram_kkt_violation(H, C, X, ridge):
    """The Gram-space method's optimality on the problem it solved: H with the ridge (its
    jitter, or the package's SolveInfo.ridge) relative to H's diagonal, each gradient entry
    measured against its own terms."""
    return kkt_violation(H, C, X, ridge, relative_jitter=True, per_entry=True)


def scipy_nnls_rows(H, C, jitter=1e-10):
    """The same problems solved by SciPy's NNLS on the same Cholesky factor."""
    U, Z = least_squares_form(H, C, jitter)
    return np.array([nnls(U, z)[0] for z in Z]).reshape(Z.shape)
