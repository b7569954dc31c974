"""What a benchmark ran: the source tree's commit, how each native module was built, the
versions of the libraries that its figures depend on and the processor (for the NMF
benchmarks, which pyperf's metadata does not cover).

Build settings are read from the CMake build directory whose copy of the module has the same
bytes as the one that Python loads; when no build directory holds such a copy, they are
"unknown" rather than a guess from whatever the tree would build now.
"""

import hashlib
import importlib
import importlib.metadata
import pathlib
import platform
import re
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[1]
UNKNOWN = "unknown"
MODULES = ("tamso._tamso_native", "tamso._tamso_gram")
CACHE_ENTRIES = (
    "CMAKE_CXX_COMPILER",
    "CMAKE_CXX_FLAGS",
    "CMAKE_BUILD_TYPE",
    "TAMSO_NATIVE_ARCH",
    "TAMSO_WERROR",
    "Eigen3_DIR",
)
PACKAGES = ("numpy", "scipy", "threadpoolctl", "daqp", "proxsuite", "quadprog", "pyperf")


def _run(*command):
    completed = subprocess.run(command, cwd=ROOT, capture_output=True, text=True, check=False)
    return completed.stdout if completed.returncode == 0 else None


def source_tree():
    """The commit checked out, and whether tracked or untracked files differ from it."""
    commit = (_run("git", "rev-parse", "HEAD") or "").strip() or None
    if commit is None:
        return {"commit": UNKNOWN, "dirty": UNKNOWN}
    changed = (_run("git", "status", "--porcelain") or "").splitlines()
    return {
        "commit": commit,
        "dirty": bool(changed),
        "changed_paths": [line[3:] for line in changed][:50],
    }


def sha256(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def _cmake_cache(build_dir):
    entries = {}
    for line in (build_dir / "CMakeCache.txt").read_text().splitlines():
        match = re.match(r"([A-Za-z_0-9]+):[A-Z]+=(.*)$", line)
        if match:
            entries[match.group(1)] = match.group(2)
    return entries


def _compiler_identity(build_dir):
    """CMake's record of the compiler it detected when it configured the build directory."""
    for found in sorted(build_dir.glob("CMakeFiles/*/CMakeCXXCompiler.cmake")):
        text = found.read_text()
        fields = {
            key: re.search(rf'set\(CMAKE_CXX_COMPILER_{key} "([^"]*)"\)', text)
            for key in ("ID", "VERSION")
        }
        if all(fields.values()):
            return f"{fields['ID'].group(1)} {fields['VERSION'].group(1)}"
    return UNKNOWN


def _eigen_version(eigen_dir):
    version_file = pathlib.Path(eigen_dir or "/nonexistent") / "Eigen3ConfigVersion.cmake"
    if not version_file.exists():
        return UNKNOWN
    match = re.search(r'set\(PACKAGE_VERSION "([^"]+)"\)', version_file.read_text())
    return match.group(1) if match else UNKNOWN


def module_build(module_name):
    """Where `module_name` was loaded from and the settings it was built with, or None when it
    cannot be imported."""
    try:
        module = importlib.import_module(module_name)
    except ImportError:
        return None
    path = pathlib.Path(module.__file__)
    digest = sha256(path)
    found = {"module": module_name, "file": str(path), "sha256": digest}
    for candidate in sorted((ROOT / "build").glob(f"**/{path.name}")):
        build_dir = candidate.parent
        if (build_dir / "CMakeCache.txt").exists() and sha256(candidate) == digest:
            cache = _cmake_cache(build_dir)
            flags = f"CMAKE_CXX_FLAGS_{cache.get('CMAKE_BUILD_TYPE', '').upper()}"
            entries = {key: cache.get(key, UNKNOWN) for key in (*CACHE_ENTRIES, flags)}
            return {
                **found,
                "build_dir": str(build_dir),
                "cmake_cache": entries,
                "compiler": _compiler_identity(build_dir),
                "eigen": _eigen_version(cache.get("Eigen3_DIR")),
            }
    return {**found, "build_dir": UNKNOWN, "cmake_cache": UNKNOWN, "compiler": UNKNOWN}


def package_versions():
    versions = {"python": platform.python_version()}
    for name in PACKAGES:
        try:
            versions[name] = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            versions[name] = "not installed"
    return versions


def module_digests():
    """The bytes of each native module this process loads, to match children with the parent."""
    digests = {}
    for name in MODULES:
        try:
            digests[name] = sha256(importlib.import_module(name).__file__)[:16]
        except ImportError:
            pass
    return digests


def processor_model():
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            return line.split(":", 1)[1].strip()
    return platform.processor() or platform.machine()


def everything():
    """The whole record, for the top of the results."""
    modules = [module_build(name) for name in MODULES]
    return {
        "source_tree": source_tree(),
        "modules": [m for m in modules if m is not None],
        "versions": package_versions(),
        "processor": processor_model(),
    }
