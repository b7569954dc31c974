"""The benchmark comparing the solvers, run in its quick mode: its records are complete, each
figure ran on the team it names, and its figures are plausible."""

import json
import math
import os
import subprocess
import sys
from pathlib import Path

import pytest

pyperf = pytest.importorskip("pyperf")
# It measures the peak memory of large calls, which a sanitizer runtime changes, and times
# teams of every core.
pytestmark = [pytest.mark.plain_memory, pytest.mark.alone]

BENCHMARKS = Path(__file__).resolve().parents[2] / "benchmarks"
WORKLOADS = ["nmf"]
OURS = ("tamso", "tamso-gram")
ONE_THREAD_SOLVERS = (*OURS, "scipy-nnls", "daqp", "quadprog", "proxsuite-batch")
ALL_CORE_SOLVERS = (*OURS, "scipy-nnls-pool", "proxsuite-batch")


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    output = tmp_path_factory.mktemp("benchmark") / "latest"
    completed = subprocess.run(
        [
            sys.executable,
            str(BENCHMARKS / "compare_solvers.py"),
            "--quick",
            *("--workloads", *WORKLOADS),
            *("--output", str(output)),
        ],
        capture_output=True,
        text=True,
        timeout=600,
        check=False,
    )
    assert completed.returncode == 0, completed.stdout[-3000:] + completed.stderr[-3000:]
    results = json.loads(output.with_suffix(".json").read_text())
    return output, results, completed.stdout


def test_every_asked_point_and_solver_has_a_figure_or_a_reason(run):
    _, results, _ = run
    cores = len(os.sched_getaffinity(0))
    assert results["machine"]["cores"] == cores
    assert [(p["workload"], p["K"]) for p in results["points"]] == [(w, 5) for w in WORKLOADS]
    expected = {(name, 1) for name in ONE_THREAD_SOLVERS}
    expected |= {(name, cores) for name in ALL_CORE_SOLVERS}
    for point in results["points"]:
        timed = {(s["solver"], s["threads"]) for s in point["solvers"]}
        skipped = {(s["solver"], s["threads"]) for s in point["skipped"]}
        assert timed | skipped == expected and not timed & skipped
        assert all(s.get("skipped") for s in point["skipped"]), point["skipped"]
        assert {(name, 1) for name in OURS} | {(name, cores) for name in OURS} <= timed
        calls = {(c["solver"], c["threads"]) for c in point["one_row_call"]}
        assert calls == {(name, t) for name in OURS for t in (1, cores)}


def test_every_figure_records_the_team_it_claims(run):
    _, results, _ = run
    for point in results["points"]:
        for figure in point["solvers"] + point["one_row_call"]:
            assert figure["teams"], figure
            for team in figure["teams"]:
                assert team["threads"] == figure["threads"]
                # OpenMP's setting decides our teams; a pool's processes decide its own.
                openmp = team.get("openmp", [])
                assert openmp == [figure["threads"]] * len(openmp)
                assert team.get("processes", figure["threads"]) == figure["threads"]
            if figure["solver"] in OURS and "us_per_row" in figure:
                assert all(t["openmp"] == [figure["threads"]] for t in figure["teams"])
                assert figure["teams"][-1]["busy"] == figure["threads"]


def test_the_figures_are_plausible(run):
    _, results, _ = run
    for point in results["points"]:
        by = {(s["solver"], s["threads"]): s for s in point["solvers"]}
        for figure in point["solvers"]:
            assert 0 < figure["us_per_row"] < 1e6 and figure["values"] >= 1, figure
            assert math.isfinite(figure["kkt"]) and figure["kkt"] >= 0
        for name in OURS:
            # Our optima meet the optimality conditions to rounding, on every team.
            assert max(by[(name, t)]["kkt"] for t in (1, results["machine"]["cores"])) < 1e-12
        for call in point["one_row_call"]:
            # A call of one row costs at least what a row costs inside a batch on one thread.
            assert call["us_per_call"] >= 0.5 * by[(call["solver"], 1)]["us_per_row"]
        for memory in point["memory"].values():
            assert memory["threads"] == results["machine"]["cores"]
            # The solutions are written into memory of the call's own, and C is not copied.
            assert 0.5 * memory["output_bytes"] <= memory["peak_above_baseline_bytes"]
            assert memory["peak_above_baseline_bytes"] < memory["input_bytes"] + 64 * 2**20


def test_pyperf_keeps_its_own_record_beside_the_plot_and_the_table(run):
    output, results, stdout = run
    suite = pyperf.BenchmarkSuite.load(str(output.with_suffix(".pyperf.json")))
    figures = sum(len(p["solvers"]) + len(p["one_row_call"]) for p in results["points"])
    assert len(suite.get_benchmarks()) == figures
    assert all(bench.get_nvalue() >= 1 for bench in suite.get_benchmarks())
    assert output.with_suffix(".png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert "| workload | K | tamso, 1 thread |" in stdout
