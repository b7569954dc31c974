"""What the two native solver functions do alike, as one table of cases over both: the
default method's `batched_solve_nonneg_qp` and the Gram-space `batched_solve_nonneg_qp_gram`."""

import re

import numpy as np
import pytest

from tamso._tamso_gram import RowStatus
from tamso._tamso_gram import batched_solve_nonneg_qp_gram as solve_gram
from tamso._tamso_native import batched_solve_nonneg_qp as solve_native
from tamso.testing import MESSAGES


def native(H, C, jitter=1e-10):
    """X, and no statuses: the default method reports none."""
    return solve_native(H, C, jitter=jitter), None


def gram(H, C, jitter=1e-10):
    X, _, status, _ = solve_gram(H, C, None, jitter, 100, 1e-10)
    return X, status


FUNCTIONS = {"factor_qr": native, "gram_updates": gram}


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_row_counts_of_2_to_the_31_or_more_are_refused_not_wrapped(name):
    # Such arrays take no memory when K = 0; 2**32 + 3 rows must never come back as 3.
    for n_rows in (2**31, 2**32 + 3):
        with pytest.raises(ValueError, match=f"^{re.escape(MESSAGES['TOO_MANY_ROWS'])}$"):
            FUNCTIONS[name](np.zeros((0, 0)), np.empty((n_rows, 0)))


# factor_qr's jitter is absolute, gram_updates' relative to H's diagonal: both shift
# H = [[2, 1], [1, 2]] (eigenvalues 1 and 3) to [[1.5, 1], [1, 1.5]], still positive definite,
# where (H - shift) x = c / 2 gives x = [0.4, 0.4].
@pytest.mark.parametrize("name, jitter", [("factor_qr", -0.5), ("gram_updates", -0.25)])
def test_a_small_negative_jitter_is_accepted(name, jitter):
    X, status = FUNCTIONS[name](np.array([[2.0, 1.0], [1.0, 2.0]]), np.array([[2.0, 2.0]]), jitter)
    np.testing.assert_allclose(X, [[0.4, 0.4]], rtol=1e-12)
    if status is not None:
        assert set(status) <= {RowStatus.CONVERGED, RowStatus.CAP_FALLBACK}
