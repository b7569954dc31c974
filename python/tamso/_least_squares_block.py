"""One block of rows of the least-squares front door: its products C = 2 B P, the batch solve,
and the residuals, the products formed natively on the solver's threads (see ``_products``).
Shared by the in-memory and the Dask path: a row's products are the same bits wherever it
lies, so a Dask batch gets the bits of the in-memory call."""

from typing import Any

import numpy as np

from tamso._least_squares_design import Design
from tamso._products import residual_norms, times
from tamso._qp_batch import solve_nonneg_qp_batch
from tamso._residual_range import norms_in_range


def solve_block(
    design: Design,
    B: Any,
    X0: Any,
    dtype: Any,
    options: dict[str, Any],
    return_residuals: bool,
) -> list[Any]:
    """[X, residuals if asked, info if asked] for the rows of an in-memory B."""
    C = times(B, design.products)
    C *= 2.0
    # The rows are solved in the design's variables y = x / scale.
    Y0 = None if X0 is None else X0 / design.scale
    solved = solve_nonneg_qp_batch(design.H, C, **options, X0=Y0)
    del C
    Y, info = solved if options["return_info"] else (solved, None)
    Y *= design.scale  # x = y * scale, in place: Y is this call's own
    X = Y.astype(dtype, copy=False)
    parts = [X]
    if return_residuals:
        # From the X returned, rounded to its dtype; widened, since X is small beside B.
        norms = norms_in_range(
            residual_norms(X.astype(np.float64, copy=False), design.A, B),
            X,
            design.A,
            B,
            lambda X_rows, B_rows: residual_norms(X_rows, design.A, B_rows),
        )
        parts.append(norms.astype(dtype, copy=False))
    if info is not None:
        parts.append(info)
    return parts
