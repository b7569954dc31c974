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

from tamso._products import Matrix, small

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
        # ||s A x - s b||^2 = s^2 ||A x - b||^2: the same x, with c = 2 s^2 A'b. s brings the
        # columns' largest entries to either side of 1, evenly, so that the squares of the
        # largest and of the smallest are as far from the ends of float64's range as can be.
        largest = np.abs(A).max(axis=0, initial=0.0)
        _, exponents = np.frexp(largest[largest > 0])
        middle = (exponents.max() + exponents.min()) // 2 if exponents.size else 0
        common = power_of_two(-middle)
        scaled = A * common
        H = small(scaled.T, scaled)
        _refuse_spread_beyond_range(largest, H)
        return Design(A, H, scaled * common, np.ones(K))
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


def _refuse_spread_beyond_range(largest: Matrix, H: Matrix) -> None:
    """With sum_to_one the method solves in A's columns scaled to unit norm, under a
    constraint weighted by their norms: the square of the norms' ratio must not underflow.
    ``largest`` holds the largest magnitude in each column of A."""
    norms_squared = np.diag(H)[largest > 0]
    if np.isfinite(H).all() and (
        norms_squared.size == 0
        or norms_squared.min() >= norms_squared.max() * np.finfo(np.float64).tiny
    ):
        return
    nonzero = largest[largest > 0]
    raise ValueError(
        "sum_to_one solves in A's columns scaled to unit norm, under a constraint weighted by "
        f"their norms, and A's columns, whose largest entries range from {nonzero.min():.3g} "
        f"to {nonzero.max():.3g}, have norms whose ratio squared underflows float64; drop the "
        "columns that are negligible beside the others, or solve without sum_to_one"
    )
