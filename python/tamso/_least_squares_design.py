"""The problem that the least-squares front door hands to the batch solver, formed from A.

A'A of an A in small or large units leaves float64's range: entries of 1e-170 square to 0 and
entries of 1e155 to infinity, and an A'A that underflowed gives a wrong answer that the
solver cannot tell from a right one. For ``gram_updates``, whose answer does not depend on
the units, A's columns are therefore scaled by powers of two, exactly, to a largest entry in
[1/2, 1) before A'A is formed, as that method scales H itself; the rows are solved in the
scaled variables and x is brought back to the caller's units. ``sum_to_one`` constrains the
caller's x, which a change of variables would move: there A and B are scaled by one power of
two, which leaves x as it is. ``factor_qr`` applies its absolute jitter and tol to A'A as
given, so its A is not scaled.
"""

from typing import Any, NamedTuple

import numpy as np

from tamso._gram_products import Matrix, small

#: Powers of two beyond these would be subnormal or overflow, as would their inverses.
_EXPONENT_LIMIT = 1022


class Design(NamedTuple):
    """A and the problem its rows are solved in: ``min y'Hy - c'y`` with ``c = 2 P'b`` for
    each row b of B, and ``x = y * scale``."""

    #: A as given, for the residuals.
    A: Matrix
    #: The Gram matrix of the scaled A.
    H: Matrix
    #: P, whose product with B gives the linear terms C = 2 B P.
    products: Matrix
    #: x = y * scale, entry by entry: powers of two, or ones where x is solved for directly.
    scale: Matrix


def design(A: Matrix, method: str, sum_to_one: bool) -> Design:
    """The problem solved for a finite float64 A by ``method`` (one the batch solver refuses
    gets gram_updates' design, to be refused by the batch solver's checks)."""
    K = A.shape[1]
    if method == "factor_qr":
        with np.errstate(over="ignore"):
            H = small(A.T, A)
        if not np.isfinite(H).all():
            raise ValueError(
                f"A'A overflows float64 (A's largest entry is {np.abs(A).max():.3g}): "
                "method='factor_qr' takes A'A as it is; rescale A, or use "
                "method='gram_updates', which scales it"
            )
        return Design(A, H, A, np.ones(K))
    if sum_to_one:
        # ||s A x - s b||^2 = s^2 ||A x - b||^2: the same x, with c = 2 s^2 A'b.
        common = _power_of_two_scale(np.abs(A).max(initial=0.0))
        scaled = A * common
        return Design(A, small(scaled.T, scaled), scaled * common, np.ones(K))
    column_scale = _power_of_two_scale(np.abs(A).max(axis=0, initial=0.0))
    scaled = A * column_scale
    return Design(A, small(scaled.T, scaled), scaled, column_scale)


def power_of_two(exponent: Any) -> Any:
    """2^exponent, the exponent brought within float64's normal range, where the power and its
    inverse are exact."""
    return np.ldexp(1.0, np.clip(exponent, -_EXPONENT_LIMIT, _EXPONENT_LIMIT))


def _power_of_two_scale(largest: Matrix) -> Matrix:
    # largest = f 2^e with f in [1/2, 1), and 0 gives e = 0: a zero column stays as it is.
    _, exponent = np.frexp(largest)
    return power_of_two(-exponent)  # type: ignore[no-any-return]
