"""Units in which the NMF computes, so that data of any scale float64 holds is factored.

The error and the steps are formed from products of squares of the data, ||Y||², <YH', W>,
W'W and HH': data near 1e-160 loses its digits to subnormals there and data near 1e160
overflows. Data whose largest entry lies outside 2^±128 is therefore divided by 4^k, which
brings that entry into [1/2, 2), and the factors by 2^k; powers of two change no digit. The
factorisation commutes with that change: W H of the data is 4^k times W H in its units, and
the penalty keeps its weight when l1 is divided by 8^k and l2 by 4^k. Only the fills of
NNDSVDa and NNDSVDar, which set factor entries to Y's mean, a value in Y's units rather than
its square root's, are then those of the scaled data: at such scales the literal fill would
be 1e80 times the SVD's entries, or 1e-85 times them.
"""

import math
from typing import Any, NamedTuple

import numpy as np

from tamso._nmf_data import scaled
from tamso._nmf_loop import NMFInfo
from tamso._nmf_penalty import FactorPenalty, Penalty

#: Data whose largest entry lies within 2^±SAFE_EXPONENT is factored as it is.
SAFE_EXPONENT = 128
#: Largest penalty weight in the units of the computation: a weight that large already
#: drives every entry of a factor of data of unit scale to zero (l1) or below 1e-100 (l2),
#: and a larger one could overflow the steps' linear terms.
LARGEST_WEIGHT = 1e100


def _weight(value: float, exponent: int) -> float:
    return min(float(np.ldexp(value, exponent)), LARGEST_WEIGHT)


class Units(NamedTuple):
    """Data in units of 4^exponent, factors in units of 2^exponent."""

    exponent: int = 0

    @classmethod
    def of(cls, maximum: float) -> "Units":
        """The units of data whose largest entry is ``maximum``."""
        if maximum == 0 or abs(math.frexp(maximum)[1]) <= SAFE_EXPONENT:
            return cls(0)
        return cls(math.frexp(maximum)[1] // 2)

    def data(self, Y: Any) -> Any:
        return scaled(Y, -2 * self.exponent) if self.exponent else Y

    def factor(self, F: Any) -> Any:
        return np.ldexp(F, -self.exponent) if self.exponent else F

    def factor_back(self, F: Any) -> Any:
        return np.ldexp(F, self.exponent) if self.exponent else F

    def penalty(self, penalty: Penalty) -> Penalty:
        if not self.exponent:
            return penalty
        return Penalty(
            *(
                FactorPenalty(_weight(p.l1, -3 * self.exponent), _weight(p.l2, -2 * self.exponent))
                for p in penalty
            )
        )

    def info_back(self, info: NMFInfo) -> NMFInfo:
        """The info of the computation in the data's units (the relative errors need none)."""
        if not self.exponent:
            return info
        # A norm beyond float64's range in the data's units is reported as inf.
        with np.errstate(over="ignore"):
            return info._replace(
                gradient_norms=np.ldexp(info.gradient_norms, 3 * self.exponent),
                data_norm=float(np.ldexp(info.data_norm, 2 * self.exponent)),
            )
