"""The package as others get it, built once for every packaging test: scripts/wheel.sh makes
the sdist and, from the unpacked sdist in an isolated environment, the wheel, which auditwheel
repairs."""

import pytest
from test_wheel import ROOT, run


@pytest.fixture(scope="session")
def dist(tmp_path_factory):
    out = tmp_path_factory.mktemp("dist")
    run("bash", ROOT / "scripts" / "wheel.sh", out, cwd=out)
    return out


@pytest.fixture(scope="session")
def wheel(dist):
    (built,) = dist.glob("*.whl")
    return built
