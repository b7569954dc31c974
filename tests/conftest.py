import os
import zlib

import hypothesis
import numpy as np
import pytest
import scipy
import threadpoolctl

import tamso._tamso_native

# Shared machines are too noisy for per-example deadlines; CI replays the same examples on
# every run, so that a failure there is a failure of the change, not of the draw.
hypothesis.settings.register_profile("dev", deadline=None, max_examples=200)
hypothesis.settings.register_profile(
    "ci", deadline=None, max_examples=300, derandomize=True, print_blob=True
)
hypothesis.settings.load_profile("ci" if os.environ.get("CI") == "true" else "dev")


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
