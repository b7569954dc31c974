"""The NMF's regularisation, scikit-learn's: L1 and squared-L2 penalties on W and on H.

The objective is ½||Y - WH||² + l1_W Σ W + ½ l2_W ||W||² + l1_H Σ H + ½ l2_H ||H||², with
l1_W = alpha_W · l1_ratio · n_features, l2_W = alpha_W · (1 - l1_ratio) · n_features and H's
the same with alpha_H and n_samples, scaled as scikit-learn scales them so that a strength
keeps its weight against the fit whatever the data's size. Each row of a step stays a
non-negative least-squares problem: the L2 part adds to the Gram matrix's diagonal, the L1
part moves the linear term.
"""

from typing import NamedTuple

import numpy as np
import numpy.typing as npt

Matrix = npt.NDArray[np.float64]


class FactorPenalty(NamedTuple):
    """The penalty l1 Σ F + ½ l2 ||F||² on one factor F."""

    l1: float = 0.0
    l2: float = 0.0

    def regularised(
        self, G: Matrix, linear: Matrix, linear_scale: float = 1.0
    ) -> tuple[Matrix, Matrix]:
        """G and the linear term of the rows x minimising ½ x'Gx - linear'x / linear_scale +
        the penalty, the term in the same scale as ``linear``."""
        if self.l2:
            G = G + self.l2 * np.eye(G.shape[0])
        if self.l1:
            linear = linear - linear_scale * self.l1
        return G, linear

    def cost(self, total: float, squares: float) -> float:
        """The penalty of a factor whose entries sum to ``total`` and whose squares to
        ``squares``."""
        return self.l1 * total + 0.5 * self.l2 * squares

    def gradient(self, F: Matrix) -> Matrix | float:
        """The penalty's gradient at F (F itself only when l2 is not zero)."""
        return self.l1 + self.l2 * F if self.l2 else self.l1


class Penalty(NamedTuple):
    W: FactorPenalty = FactorPenalty()
    H: FactorPenalty = FactorPenalty()


NONE = Penalty()


def scaled_penalty(
    alpha_W: float, alpha_H: float, l1_ratio: float, shape: tuple[int, int]
) -> Penalty:
    """The penalty of strengths alpha_W and alpha_H on data of ``shape`` (n_samples,
    n_features)."""
    n_samples, n_features = shape
    return Penalty(
        FactorPenalty(alpha_W * l1_ratio * n_features, alpha_W * (1.0 - l1_ratio) * n_features),
        FactorPenalty(alpha_H * l1_ratio * n_samples, alpha_H * (1.0 - l1_ratio) * n_samples),
    )
