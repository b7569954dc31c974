"""The native Gram-space method, loaded only when it is asked for."""

from typing import Any

import numpy as np

from tamso._progress_bar import RowsProgressBar


def solve_gram_block(
    H: Any,
    C: Any,
    X0: Any,
    jitter: Any,
    max_iter: Any,
    tol: Any,
    *,
    sum_to_one: bool = False,
    progress: bool = False,
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """X, the iterations and the status of every row: the native call, imported on first use.
    With ``sum_to_one`` every row is also constrained to ``sum(x) = 1``; with ``progress`` a
    bar of the rows done is drawn on stderr if the call runs long enough to want one."""
    from tamso import _tamso_gram

    solve = (
        _tamso_gram.batched_solve_nonneg_qp_gram_sum_to_one
        if sum_to_one
        else _tamso_gram.batched_solve_nonneg_qp_gram
    )
    if not progress:
        return solve(H, C, X0, jitter, max_iter, tol)
    with RowsProgressBar() as bar:
        return solve(H, C, X0, jitter, max_iter, tol, progress=bar)
