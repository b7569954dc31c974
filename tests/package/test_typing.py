import ast
import inspect
import os
import pathlib
import re
import subprocess
import sys
import typing

import pytest

import tamso
import tamso._tamso_native as native

PACKAGE = pathlib.Path(tamso.__file__).parent
EXAMPLES = pathlib.Path(__file__).parent / "typing"


def test_the_package_ships_its_type_information():
    for name in ("py.typed", "_tamso_native.pyi", "_tamso_gram.pyi"):
        assert (PACKAGE / name).is_file(), name


def stub_functions(path):
    tree = ast.parse(path.read_text())
    return tree, [node for node in tree.body if isinstance(node, ast.FunctionDef)]


def rendered_signature(function):
    args = function.args
    defaults = [None] * (len(args.args) - len(args.defaults)) + list(args.defaults)
    parameters = [
        f"{arg.arg}: {ast.unparse(arg.annotation)}"
        + ("" if default is None else f" = {ast.unparse(default)}")
        for arg, default in zip(args.args, defaults, strict=True)
    ]
    return f"{function.name}({', '.join(parameters)}) -> {ast.unparse(function.returns)}"


def test_the_native_stub_matches_the_modules_own_signature_and_docstrings():
    tree, functions = stub_functions(PACKAGE / "_tamso_native.pyi")
    assert [f.name for f in functions] == ["batched_solve_nonneg_qp"]
    (function,) = functions
    signature, _, doc = native.batched_solve_nonneg_qp.__doc__.partition("\n")
    assert rendered_signature(function) == signature
    assert ast.get_docstring(function) == doc.strip()
    assert ast.get_docstring(tree) == native.__doc__


@pytest.mark.parametrize(
    ("name", "count"), [("solve_nonneg_qp_batch", 6), ("solve_nonneg_lstsq", 6)]
)
def test_the_overloads_have_the_functions_parameters_and_defaults(name, count):
    import tamso.solvers

    function = getattr(tamso.solvers, name)
    runtime = inspect.signature(function).parameters
    overloads = typing.get_overloads(function)
    assert len(overloads) == count
    for overload in overloads:
        parameters = inspect.signature(overload).parameters
        assert list(parameters) == list(runtime)
        for parameter_name, parameter in parameters.items():
            assert parameter.kind == runtime[parameter_name].kind
            # Overloads that narrow a keyword to one value (return_info=True,
            # method="gram_updates") give it no default.
            allowed = {runtime[parameter_name].default}
            if parameter_name in ("method", "return_info", "return_residuals"):
                allowed.add(parameter.empty)
            assert parameter.default in allowed, parameter_name


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    """One cache for this module's runs of mypy: the first checks NumPy's stubs, the others
    read them from here."""
    return tmp_path_factory.mktemp("mypy-cache")


def mypy(tmp_path, mypy_cache, *targets, module="mypy"):
    # Run from an empty folder, so that the installed package is what is checked.
    return subprocess.run(
        [sys.executable, "-m", module, *targets],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
        check=False,
        env=dict(os.environ, MYPY_CACHE_DIR=str(mypy_cache)),
    )


def test_mypy_strict_accepts_the_package_itself(tmp_path, mypy_cache):
    result = mypy(tmp_path, mypy_cache, "--strict", "--no-error-summary", "-p", "tamso")
    assert result.returncode == 0, result.stdout + result.stderr


def test_the_stubs_agree_with_the_runtime(tmp_path, mypy_cache):
    result = mypy(
        tmp_path,
        mypy_cache,
        "tamso.solvers",
        "tamso._tamso_native",
        "tamso._tamso_gram",
        "--allowlist",
        str(EXAMPLES / "stubtest_allowlist.txt"),
        module="mypy.stubtest",
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_strict_accepts_typed_usage(tmp_path, mypy_cache):
    result = mypy(
        tmp_path, mypy_cache, "--strict", "--no-error-summary", str(EXAMPLES / "usage.py")
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_strict_rejects_each_misuse(tmp_path, mypy_cache):
    result = mypy(
        tmp_path, mypy_cache, "--strict", "--no-error-summary", str(EXAMPLES / "misuse.py")
    )
    assert result.returncode == 1, result.stdout + result.stderr
    lines = {int(m) for m in re.findall(r"misuse\.py:(\d+): error", result.stdout)}
    assert lines == set(range(12, 20)), result.stdout
