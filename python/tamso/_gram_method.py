"""The native Gram-space method, loaded only when it is asked for."""

from typing import Any

import numpy as np


def solve_gram_block(
    H: Any, C: Any, X0: Any, jitter: Any, max_iter: Any, tol: Any, *, sum_to_one: bool = False
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """X, the iterations and the status of every row: the native call, imported on first use.
    With ``sum_to_one`` every row is also constrained to ``sum(x) = 1``."""
    from tamso import _tamso_gram

    if sum_to_one:
        return _tamso_gram.batched_solve_nonneg_qp_gram_sum_to_one(H, C, X0, jitter, max_iter, tol)
    return _tamso_gram.batched_solve_nonneg_qp_gram(H, C, X0, jitter, max_iter, tol)
