import email.parser
import pathlib
import re
import subprocess
import sys
import sysconfig
import venv
import zipfile

import pytest

pytestmark = pytest.mark.packaging
ROOT = pathlib.Path(__file__).resolve().parents[2]
SMOKE = """
import sys, numpy as np, tamso
from tamso.solvers import solve_nonneg_qp_batch
assert tamso.__file__.startswith(sys.prefix), tamso.__file__
H = np.array([[2.0, 0.5, 0.0], [0.5, 1.0, 0.2], [0.0, 0.2, 3.0]])
C = np.array([[4.0, -1.0, 2.0], [1.0, 1.0, 1.0], [-3.0, -2.0, -1.0]])
sys.stdout.write(solve_nonneg_qp_batch(H, C).tobytes().hex())
"""


def run(*command, cwd):
    result = subprocess.run(
        [str(part) for part in command],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=1800,
        check=False,
    )
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    return result.stdout


def expected_smoke_output(cwd):
    # The same script in this environment, with the package that the suite tests.
    return run(sys.executable, "-c", SMOKE, cwd=cwd)


def fresh_environment(path):
    venv.create(path, with_pip=True)
    return path / "bin" / "python"


def test_the_wheel_holds_the_module_and_its_type_information_only(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    package = sorted(n for n in names if not n.startswith(("tamso-", "tamso.libs/")))
    extensions = [n for n in package if n.endswith(".so")]
    assert sorted(n.split(".")[0] for n in extensions) == [
        "tamso/_tamso_gram",
        "tamso/_tamso_native",
    ]
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    assert all(n.endswith(suffix) for n in extensions)
    assert {
        "tamso/__init__.py",
        "tamso/solvers.py",
        "tamso/_dask_batches.py",
        "tamso/py.typed",
        "tamso/_tamso_native.pyi",
        "tamso/_tamso_gram.pyi",
    } <= set(package)
    assert not [n for n in package if not n.startswith("tamso/")]
    # Beside it, only the OpenMP runtime that auditwheel grafted.
    grafted = [n for n in names if n.startswith("tamso.libs/") and not n.endswith("/")]
    assert len(grafted) == 1 and grafted[0].startswith("tamso.libs/libgomp"), grafted


def dist_info(archive):
    (folder,) = {n.split("/")[0] for n in archive.namelist() if ".dist-info/" in n}
    return folder


def metadata(archive):
    text = archive.read(f"{dist_info(archive)}/METADATA").decode()
    return email.parser.Parser().parsestr(text, headersonly=True)


def test_the_wheel_carries_both_licences_and_names_them(wheel):
    archive = zipfile.ZipFile(wheel)
    licences = ["LICENSE", "LICENSES/MPL-2.0.txt"]
    for name in licences:
        assert archive.read(f"{dist_info(archive)}/licenses/{name}") == (ROOT / name).read_bytes()
    fields = metadata(archive)
    version = tuple(int(part) for part in fields["Metadata-Version"].split("."))
    assert version >= (2, 4), "License-Expression needs metadata 2.4"
    assert fields["License-Expression"] == "BSD-3-Clause AND MPL-2.0"
    assert sorted(fields.get_all("License-File")) == licences


def test_the_wheel_offers_users_no_development_tools(wheel):
    fields = metadata(zipfile.ZipFile(wheel))
    assert fields.get_all("Provides-Extra") == ["dask", "sklearn"]
    names = [re.match(r"[A-Za-z0-9_.-]+", r).group() for r in fields.get_all("Requires-Dist")]
    assert {name.lower() for name in names} == {
        "numpy",
        "threadpoolctl",
        "dask",
        "distributed",
        "scikit-learn",
    }


def test_the_wheel_installs_into_a_fresh_environment_and_solves(wheel, tmp_path):
    python = fresh_environment(tmp_path / "env")
    run(python, "-m", "pip", "install", wheel, cwd=tmp_path)
    assert run(python, "-c", SMOKE, cwd=tmp_path) == expected_smoke_output(tmp_path)


def test_pip_install_from_the_source_tree_works_on_its_own(tmp_path):
    python = fresh_environment(tmp_path / "env")
    run(python, "-m", "pip", "install", ROOT, f"-Cbuild-dir={tmp_path / 'build'}", cwd=tmp_path)
    assert run(python, "-c", SMOKE, cwd=tmp_path) == expected_smoke_output(tmp_path)
