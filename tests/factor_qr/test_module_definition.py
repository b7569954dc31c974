import glob
import importlib.util
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tamso._tamso_native as native

SIGNATURE = (
    "batched_solve_nonneg_qp("
    "H: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], "
    "C: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], "
    "jitter: typing.SupportsFloat | typing.SupportsIndex = 1e-10, "
    "max_outer_iter: typing.SupportsInt | typing.SupportsIndex = 200, "
    "tol: typing.SupportsFloat | typing.SupportsIndex = 1e-10"
    ") -> numpy.typing.NDArray[numpy.float64]"
)
DOCSTRING = "Solve min_x x'Hx - c'x s.t. x>=0 for every row c of C, sharing H's Cholesky factor."


def extension_path(module="_tamso_native"):
    """The installed extension file, found without importing the tamso package."""
    (package_dir,) = importlib.util.find_spec("tamso").submodule_search_locations
    (path,) = glob.glob(os.path.join(package_dir, f"{module}.*.so"))
    return path


def run_python(code, python=sys.executable):
    """Runs code in a fresh interpreter that loads the extension file directly."""
    prelude = textwrap.dedent(f"""\
        import importlib.machinery, importlib.util, os, sys, textwrap
        PATH = {extension_path()!r}
        def load_native(name="_tamso_native"):
            loader = importlib.machinery.ExtensionFileLoader(name, PATH)
            module_spec = importlib.util.spec_from_file_location(name, PATH, loader=loader)
            module = importlib.util.module_from_spec(module_spec)
            loader.exec_module(module)
            return module
        """)
    return subprocess.run(
        [python, "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        check=False,
    )


def test_module_docstring_and_attributes():
    assert native.__doc__ == "Native (C++) accelerator for tamso.solvers.solve_nonneg_qp_batch"
    public = {name for name in dir(native) if not name.startswith("_")}
    assert public == {"batched_solve_nonneg_qp"}


def test_function_doc_is_signature_then_docstring():
    assert native.batched_solve_nonneg_qp.__doc__ == f"{SIGNATURE}\n\n{DOCSTRING}\n"


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
@pytest.mark.parametrize("module", ["_tamso_native", "_tamso_gram"])
def test_import_entry_point_is_the_only_exported_symbol(module):
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", extension_path(module)],
        capture_output=True,
        text=True,
        check=True,
    ).stdout.split("\n")
    names = {line.split()[-1] for line in listing if line.strip()}
    assert names - {"_init", "_fini"} == {f"PyInit_{module}"}


def test_import_does_not_load_numpy_and_the_first_call_reports_it_missing():
    result = run_python("""
        sys.modules["numpy"] = None  # numpy cannot be imported in this interpreter
        module = load_native()
        print("imported")
        try:
            module.batched_solve_nonneg_qp([[1.0]], [[1.0]])
        except ImportError as error:
            print(type(error).__name__)
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["imported", "ModuleNotFoundError"]


def test_reimport_in_the_same_interpreter_gives_the_same_module():
    result = run_python("""
        first = load_native()
        second = load_native()
        print(first is second, first.batched_solve_nonneg_qp is second.batched_solve_nonneg_qp)
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True"]


def test_loading_in_a_sub_interpreter_is_refused():
    result = run_python("""
        import _interpreters
        loader_code = f'''
        import importlib.machinery, importlib.util
        loader = importlib.machinery.ExtensionFileLoader("_tamso_native", {PATH!r})
        location = importlib.util.spec_from_file_location("_tamso_native", {PATH!r}, loader=loader)
        importlib.util.module_from_spec(location)
        '''
        failure = _interpreters.exec(_interpreters.create(), textwrap.dedent(loader_code))
        print(failure.type.__name__, failure.msg)
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        "ImportError module _tamso_native does not support loading in subinterpreters"
    )


def other_interpreters():
    """One working CPython interpreter per other minor version found (pyenv's, or on PATH)."""
    pyenv_versions = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv")) / "versions"
    found = []
    for minor in ("3.12", "3.14"):
        candidates = sorted(pyenv_versions.glob(f"{minor}.*/bin/python{minor}"), reverse=True)
        candidates.append(shutil.which(f"python{minor}"))
        for candidate in filter(None, candidates):
            check = subprocess.run(
                [candidate, "-c", "import sys; print(sys.version[:4])"],
                capture_output=True,
                text=True,
                check=False,
            )
            if check.returncode == 0 and check.stdout.strip() == minor:
                found.append(str(candidate))
                break
    return found


@pytest.mark.parametrize("python", other_interpreters() or [None])
def test_import_under_another_interpreter_version_is_refused(python):
    if python is None:
        pytest.skip("no CPython interpreter of another version is installed")
    # With the default dlopen flags the load fails earlier, on a symbol that only 3.13 has;
    # lazy binding reaches the module's own version check.
    result = run_python(
        """
        sys.setdlopenflags(os.RTLD_LAZY)
        try:
            load_native()
        except ImportError as error:
            print(error)
        """,
        python=python,
    )
    assert result.returncode == 0, result.stderr
    version = subprocess.run(
        [python, "-c", "import sys; print(sys.version)"], capture_output=True, text=True, check=True
    ).stdout.strip()
    assert result.stdout.strip() == (
        "Python version mismatch: module was compiled for Python 3.13, "
        f"but the interpreter version is incompatible: {version}."
    )
