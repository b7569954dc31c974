"""The installed modules, and the OpenMP runtime that the wheel carries beside them, need no
symbol version newer than the wheel's oldest Linux allows: manylinux_2_34 (glibc 2.34 and
GCC 11's runtime, as on RHEL 9). Read from the files' ELF version needs and checked against
auditwheel's own policy table, which is what tags the wheel; a fast stand-in for building it."""

import json
import platform
import subprocess
from importlib import resources
from pathlib import Path

import pytest
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection

import tamso

POLICY = "manylinux_2_34"


def policy_versions(name):
    """{prefix: allowed version names} of a manylinux policy on this machine's architecture."""
    table = json.loads((resources.files("auditwheel.policy") / "manylinux-policy.json").read_text())
    (policy,) = [p for p in table if p["name"] == name]
    allowed = policy["symbol_versions"][platform.machine()]
    return {prefix: {f"{prefix}_{v}" for v in versions} for prefix, versions in allowed.items()}


def version_needs(path):
    """(library, version) pairs that the file's dynamic symbols need, the loader's own aside."""
    with open(path, "rb") as stream:
        section = next(
            (s for s in ELFFile(stream).iter_sections() if isinstance(s, GNUVerNeedSection)), None
        )
        if section is None:
            return set()
        return {
            (needed.name, aux.name)
            for needed, auxes in section.iter_versions()
            if not needed.name.startswith("ld-linux")
            for aux in auxes
        }


def openmp_runtime(module):
    """The OpenMP runtime that the module loads, which auditwheel grafts into the wheel."""
    linked = subprocess.run(["ldd", module], capture_output=True, text=True, check=True).stdout
    (path,) = [line.split("=>")[1].split()[0] for line in linked.splitlines() if "libgomp" in line]
    return Path(path)


def installed(name):
    (path,) = Path(tamso.__file__).parent.glob(f"{name}.*.so")
    return path


@pytest.mark.parametrize("name", ["_tamso_native", "_tamso_gram", "openmp"])
def test_no_symbol_needs_a_newer_linux_than_the_wheels_policy(name):
    path = openmp_runtime(installed("_tamso_native")) if name == "openmp" else installed(name)
    allowed = policy_versions(POLICY)
    needs = version_needs(path)
    # Not vacuous: every one of these files needs versioned symbols of the C library.
    assert any(version.startswith("GLIBC_") for _, version in needs), needs
    too_new = sorted(
        (library, version)
        for library, version in needs
        if version.split("_")[0] in allowed and version not in allowed[version.split("_")[0]]
    )
    assert not too_new, f"{path.name} needs versions beyond {POLICY}: {too_new}"
