"""Every Python example that users are shown runs as it stands: the ```python blocks of
README.md, CONTRIBUTING.md and the pages under docs/, each in a fresh namespace, and the
examples of the package's docstrings, each module's with nothing imported for them beforehand.
Every relative link of those documents leads to a file that exists, and to a heading of it
where it names one.

A line ``<!-- needs: dask distributed -->`` just before a block names the modules it needs, or
``module:attribute`` for a name that a module must have; the block is skipped only when one of
them is missing, and any other failure fails it.
"""

import doctest
import importlib
import pkgutil
import re
from pathlib import Path

import pytest

import tamso

ROOT = Path(__file__).resolve().parents[2]
PAGES = sorted(path.relative_to(ROOT).as_posix() for path in (ROOT / "docs").glob("*.md"))
DOCUMENTS = ["README.md", "CONTRIBUTING.md", *PAGES]
BLOCK = re.compile(
    r"^(?:<!--\s*needs:(?P<needs>[^\n]*?)\s*(?:-->)?\n)?```python\n(?P<code>.*?)^```$",
    re.MULTILINE | re.DOTALL,
)


def python_blocks(document):
    """(name, needs, code) of each ```python block of the document, numbered from 1."""
    text = (ROOT / document).read_text(encoding="utf-8")
    blocks = []
    for number, match in enumerate(BLOCK.finditer(text), start=1):
        line = text.count("\n", 0, match.start("code")) + 1
        needs = (match["needs"] or "").split()
        blocks.append((f"{document}:{line} (block {number})", needs, match["code"]))
    return blocks


EXAMPLES = [block for document in DOCUMENTS for block in python_blocks(document)]


def require(need):
    module_name, _, attribute = need.partition(":")
    module = pytest.importorskip(module_name)
    if attribute and not hasattr(module, attribute):
        pytest.skip(f"{module_name} has no {attribute}")


def test_the_documents_hold_examples():
    # A change of the fences' spelling must not silently leave nothing to run.
    assert any(name.startswith("README.md") for name, _, _ in EXAMPLES)
    assert any(name.startswith("docs/") for name, _, _ in EXAMPLES)


@pytest.mark.parametrize(("name", "needs", "code"), EXAMPLES, ids=[e[0] for e in EXAMPLES])
def test_the_example_runs(name, needs, code):
    for need in needs:
        require(need)
    exec(compile(code, name, "exec"), {"__name__": "__main__"})


# [text](target) and ![text](target), the target with an optional #anchor.
LINK = re.compile(r"!?\[[^\]]*\]\((?P<path>[^)#\s]*)(?:#(?P<anchor>[^)\s]*))?\)")
HEADING = re.compile(r"^#+ (?P<title>.+)$", re.MULTILINE)


def anchors(path):
    """The anchors that GitHub gives the headings of a Markdown file."""
    text = re.sub(r"^```.*?^```$", "", path.read_text(encoding="utf-8"), flags=re.M | re.S)
    return {
        re.sub(r"[^\w\- ]", "", match["title"].strip().lower()).replace(" ", "-")
        for match in HEADING.finditer(text)
    }


@pytest.mark.parametrize("document", DOCUMENTS)
def test_the_relative_links_lead_to_files_and_headings(document):
    source = ROOT / document
    broken = []
    for match in LINK.finditer(source.read_text(encoding="utf-8")):
        path, anchor = match["path"], match["anchor"]
        if "://" in path or path.startswith("mailto:"):
            continue
        target = source.parent / path if path else source
        if not target.exists() or (anchor and anchor not in anchors(target)):
            broken.append(match[0])
    assert broken == []


# The package's modules that import Dask, which is an extra.
NEEDS_DASK = {"tamso._dask_batches", "tamso._nmf_dask"}
MODULES = sorted(
    ["tamso"] + [info.name for info in pkgutil.walk_packages(tamso.__path__, prefix="tamso.")]
)


def test_every_public_module_is_examined():
    assert {"tamso.solvers", "tamso.decomposition", "tamso.testing"} <= set(MODULES)


@pytest.mark.parametrize("module_name", MODULES)
def test_the_docstring_examples_run_as_pasted(module_name):
    if module_name in NEEDS_DASK:
        pytest.importorskip("dask.array")
    module = importlib.import_module(module_name)
    # Empty globals: an example that relies on a name of its module without importing it fails.
    result = doctest.testmod(module, globs={})
    assert result.failed == 0
