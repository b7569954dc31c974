"""One block of rows of the least-squares front door: its products C = 2 B A, the batch solve,
and the residuals, the products formed natively on the solver's threads (see ``_products``).
Shared by the in-memory and the Dask path: a row's products are the same bits wherever it
lies, so a Dask batch gets the bits of the in-memory call."""

from typing import Any

import numpy as np

from tamso._products import Matrix, residual_norms, times
from tamso._qp_batch import solve_nonneg_qp_batch


def solve_block(
    A: Matrix,
    H: Matrix,
    B: Any,
    X0: Any,
    dtype: Any,
    options: dict[str, Any],
    return_residuals: bool,
) -> list[Any]:
    """[X, residuals if asked, info if asked] for the rows of an in-memory B."""
    C = times(B, A)
    C *= 2.0
    solved = solve_nonneg_qp_batch(H, C, **options, X0=X0)
    del C
    X, info = solved if options["return_info"] else (solved, None)
    X = X.astype(dtype, copy=False)
    parts = [X]
    if return_residuals:
        # From the X returned, rounded to its dtype; widened, since X is small beside B.
        norms = residual_norms(X.astype(np.float64, copy=False), A, B)
        parts.append(norms.astype(dtype, copy=False))
    if info is not None:
        parts.append(info)
    return parts
