"""Child process: an NMF of fixed seeded data, dense and sparse, from fixed starts. Run as
python nmf_bits_child.py ; the OpenMP team size comes from the environment. Prints, as JSON,
the SHA-256 of the bytes of W, H and every array of the info, per data set."""

import hashlib
import json

import numpy as np
import scipy.sparse

from tamso.decomposition import nmf


def digest(W, H, info):
    hashed = hashlib.sha256()
    for array in (W, H, info.errors, info.gradient_norms, info.penalised_errors):
        hashed.update(np.ascontiguousarray(array).tobytes())
    return hashed.hexdigest()


def main():
    rng = np.random.default_rng(20261219)
    # Rows enough that every product and step is worth the whole team.
    A = rng.random((20_000, 8)) * (rng.random((20_000, 8)) < 0.4)
    Y = A @ rng.random((8, 40)) + 0.01 * rng.random((20_000, 40))
    W0, H0 = 0.5 + rng.random((20_000, 8)), 0.5 + rng.random((8, 40))
    found = {}
    for name, data, kwargs in [
        ("dense", Y, {}),
        ("sparse", scipy.sparse.csr_array(Y * (Y > 1.0)), {}),
        ("penalised", Y, {"alpha_W": 1e-4, "alpha_H": 1e-3, "l1_ratio": 0.5}),
    ]:
        result = nmf(data, 8, W=W0, H=H0, max_iter=6, tol=0.0, **kwargs)
        found[name] = digest(*result)
    print(json.dumps(found))


if __name__ == "__main__":
    main()
