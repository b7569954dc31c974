import json
import os
import subprocess
import sys

import pytest
import threadpoolctl
from child_process import CHILDREN_DIR
from distributed import Client, LocalCluster
from linked_openmp import linked_openmp

from tamso._worker_team import worker_team


def openmp_limit():
    """The limit of the native modules' OpenMP runtime: scikit-learn, which other tests import,
    may have brought one of its own."""
    (openmp,) = [
        i
        for i in threadpoolctl.threadpool_info()
        if i["user_api"] == "openmp" and os.path.realpath(i["filepath"]) == linked_openmp()
    ]
    return openmp["num_threads"]


def test_spawned_workers_solve_on_the_team_of_their_environment():
    # The script imports tamso at its top, so each worker loads OpenMP under the nanny's
    # OMP_NUM_THREADS=1, before the cluster's env applies. OpenMP reports each thread's team.
    env = {name: value for name, value in os.environ.items() if name != "OMP_NUM_THREADS"}
    env |= {"OMP_DISPLAY_AFFINITY": "TRUE", "OMP_AFFINITY_FORMAT": "tamso-team %P %N %n"}
    child = subprocess.run(
        [sys.executable, str(CHILDREN_DIR / "dask_worker_team_child.py"), "3"],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout)
    teams = {}
    for line in child.stderr.splitlines():
        if line.startswith("tamso-team "):
            pid, team, thread = map(int, line.split()[1:])
            teams.setdefault(pid, set()).add((team, thread))
    # Blocks of either method are solved by the same task under the worker's OpenMP limit;
    # only factor_qr's team is an OpenMP team that the runtime reports: gram_updates (and the
    # NMF's solves) run on helper threads of their own, capped by that limit, as the thread
    # tests check, and the NMF's products on the count that the limit hands back.
    assert teams.get(report["factor_qr"]["pid"]) == {(3, 0), (3, 1), (3, 2)}
    assert report["factor_qr"]["difference"] == report["gram_updates"]["difference"] == 0.0
    assert report["nmf"]["difference"] < 1e-10


@pytest.fixture(scope="module")
def in_process_client():
    with (
        LocalCluster(
            n_workers=1, threads_per_worker=2, processes=False, dashboard_address=":0"
        ) as cluster,
        Client(cluster) as client,
    ):
        yield client


def _team_in_task():
    with worker_team() as threads:
        return threads, openmp_limit()


@pytest.mark.parametrize(
    "setting, expected",
    [("4", 4), (" 2,1", 2), (None, None), ("0", None), ("many", None)],
    ids=["count", "list", "unset", "zero", "not-a-count"],
)
def test_a_task_takes_the_team_of_the_workers_environment(
    in_process_client, monkeypatch, setting, expected
):
    # Unset or unreadable: the process's cores shared among the worker's two threads.
    expected = expected or max(1, (os.process_cpu_count() or 1) // 2)
    if setting is None:
        monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    else:
        monkeypatch.setenv("OMP_NUM_THREADS", setting)
    assert in_process_client.submit(_team_in_task, pure=False).result() == (expected, expected)


def test_outside_a_worker_the_callers_own_limit_stands(monkeypatch):
    monkeypatch.setenv("OMP_NUM_THREADS", "5")
    with threadpoolctl.threadpool_limits(2, user_api="openmp"), worker_team() as threads:
        assert (threads, openmp_limit()) == (None, 2)
