"""How many threads a figure really ran on: measured during the run, never taken from its label.

Two measures, both taken while the figure's limit is in force:

- what each OpenMP runtime in the process is set to give the calling thread's next team:
  threadpoolctl's `num_threads` (omp_get_max_threads), capped by the runtime's thread limit
  (OMP_THREAD_LIMIT), and whether it may give fewer (OMP_DYNAMIC);
- how many threads of the process (or processes of a pool) were busy in the timed calls: those
  whose CPU time, from /proc/<pid>/task/<tid>/schedstat, grew by at least a twentieth of the
  busiest one's. A team's threads all run (or spin at its barrier) for most of a call, so they
  stand out from idle ones even on a loaded machine.

`check` refuses a figure whose measured team is not the one it claims. `TeamHook` is a pyperf
hook: it writes what the timed calls of a worker measured into that run's metadata.
"""

import contextlib
import ctypes
import json
import pathlib
import types

from threadpoolctl import threadpool_info, threadpool_limits

BUSY_SHARE = 0.05
# What a one-thread worker process of a pool runs with: no BLAS or OpenMP threads of its own.
ONE_THREAD = {
    "OMP_NUM_THREADS": "1",
    "OPENBLAS_NUM_THREADS": "1",
    "MKL_NUM_THREADS": "1",
    "OMP_DYNAMIC": "false",
}


class TeamMismatch(RuntimeError):
    """A figure would be labelled with a thread count that it did not run on."""


def openmp_settings():
    """The OpenMP runtimes loaded in this process, as the calling thread sees them now."""
    settings = []
    for runtime in threadpool_info():
        if runtime["user_api"] != "openmp":
            continue
        library = ctypes.CDLL(runtime["filepath"])  # the loaded copy: dlopen returns its handle
        settings.append(
            {
                "library": runtime["filepath"],
                "max_threads": runtime["num_threads"],
                "thread_limit": library.omp_get_thread_limit(),
                "dynamic": bool(library.omp_get_dynamic()),
            }
        )
    return settings


def team_size(setting):
    """The team a parallel region opened now would get, or None when the runtime may choose."""
    if setting["dynamic"]:
        return None
    return min(setting["max_threads"], setting["thread_limit"])


@contextlib.contextmanager
def openmp_limit(threads):
    """Holds every OpenMP runtime in the process to `threads` for the calling thread."""
    with threadpool_limits(threads, user_api="openmp"):
        yield


def cpu_ns_by_thread(pid):
    """CPU nanoseconds of each thread of process `pid` (or "self"), by thread id."""
    times = {}
    tasks = pathlib.Path(f"/proc/{pid}/task")
    try:
        entries = list(tasks.iterdir())
    except FileNotFoundError:  # the process has ended
        return times
    for task in entries:
        try:
            times[task.name] = int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):  # a thread that has just ended
            pass
    return times


class BusyCounter:
    """Counts the busy threads of this process, or the busy processes among `pids`, over the
    block it encloses. `busy` is set on leaving it."""

    def __init__(self, pids=None):
        self.pids = pids
        self.busy = None

    def _snapshot(self):
        if self.pids is None:
            return cpu_ns_by_thread("self")
        return {pid: sum(cpu_ns_by_thread(pid).values()) for pid in self.pids}

    def __enter__(self):
        self.before = self._snapshot()
        return self

    def __exit__(self, *exc_info):
        self.busy = busy_count(self.before, self._snapshot())
        return False


def busy_count(before, after):
    """How many of the threads or processes of two snapshots of CPU times were busy between
    them: those whose time grew by at least BUSY_SHARE of the busiest one's."""
    grown = [ns - before.get(unit, 0) for unit, ns in after.items()]
    most = max(grown, default=0)
    return sum(ns >= BUSY_SHARE * most for ns in grown) if most > 0 else 0


def check(name, claimed, team):
    """Raises TeamMismatch when the measured team of figure `name` differs from `claimed`.

    `team` may hold "busy" (threads or processes busy in the timed calls; None where it is not
    decisive), "openmp" (the settings of the runtimes that the solver's own team comes from),
    and for a pool of processes "processes" (how many it has) and "children" (what each of
    them saw). A pool hands its tasks to whichever process asks first, so in a short timing
    one may get none: fewer busy processes than it has is no mismatch, more is."""
    problems = []
    busy = team.get("busy")
    if busy is not None and (busy > claimed if "processes" in team else busy != claimed):
        problems.append(f"{busy} were busy during the timed calls")
    if team.get("processes", claimed) != claimed:
        problems.append(f"the pool had {team['processes']} processes")
    for setting in team.get("openmp", []):
        size = team_size(setting)
        if size != claimed:
            problems.append(
                f"OpenMP runtime {setting['library']} would give a team of "
                + ("any size (dynamic teams)" if size is None else str(size))
                + f" (max threads {setting['max_threads']},"
                + f" thread limit {setting['thread_limit']})"
            )
    for child in team.get("children", []):
        for setting in child.get("openmp", []):
            if team_size(setting) != 1:
                problems.append(f"a child process saw {setting}")
        if child.get("blas_threads", 1) != 1:
            problems.append(f"a child process ran BLAS on {child['blas_threads']} threads")
    if problems:
        raise TeamMismatch(
            f"refusing to report {name} as running on {claimed} thread(s): "
            + "; ".join(problems)
            + ". Check OMP_NUM_THREADS, OMP_THREAD_LIMIT, OMP_DYNAMIC and the CPU affinity"
            " of the shell (pyperf's workers inherit them with --inherit-environ), and"
            " whether other programs hold the cores."
        )


# The teams that this process's timed calls measured, in order, and other figures of its
# timed calls by name (pyperf metadata values: numbers or one-line strings); TeamHook reads them.
MEASURED = []
FIGURES = {}


def record(claimed, team):
    """Keeps what one timed call measured of its team for this run's metadata: the threads
    claimed, those busy, the team each OpenMP runtime would give and a pool's processes."""
    seen = {"threads": claimed, "busy": team.get("busy")}
    if "openmp" in team:
        seen["openmp"] = [team_size(setting) for setting in team["openmp"]]
    if "processes" in team:
        seen["processes"] = team["processes"]
    MEASURED.append(seen)


class TeamHook:
    """pyperf hook around every value of a worker: on teardown, puts the teams measured since
    it started into the run's metadata as "team", a JSON list (pyperf metadata are flat), and
    FIGURES beside it."""

    def __init__(self):
        self.first = len(MEASURED)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        return False

    def teardown(self, metadata):
        seen = MEASURED[self.first :]
        if seen:
            metadata["team"] = json.dumps(seen, separators=(",", ":"))
        metadata.update(FIGURES)


# What Runner(hooks=...) takes: an entry point's name and load().
TEAM_HOOK = types.SimpleNamespace(name="team", load=lambda: TeamHook)
