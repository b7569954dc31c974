import os
import zlib

import numpy as np
import pytest
import scipy
import threadpoolctl

import tamso._tamso_native


def pytest_report_header(config):
    openmp = [
        f"{os.path.basename(info['filepath'])} with {info['num_threads']} threads"
        for info in threadpoolctl.threadpool_info()
        if info["user_api"] == "openmp"
    ]
    return [
        f"numpy {np.__version__}, scipy {scipy.__version__}",
        f"OpenMP: {', '.join(openmp) or 'not loaded'}",
    ]


@pytest.fixture
def solve():
    return tamso._tamso_native.batched_solve_nonneg_qp


@pytest.fixture
def rng(request):
    # Seeded per test, so that a failure reproduces on its own.
    return np.random.default_rng(zlib.crc32(request.node.nodeid.encode()))
