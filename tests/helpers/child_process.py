"""Runs a script of tests/children in a child interpreter and returns what it printed."""

import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

CHILDREN_DIR = Path(__file__).resolve().parent.parent / "children"


def run_child(script, *args, env, timeout=300):
    """The child's standard output; fails the test with its standard error if it failed."""
    result = subprocess.run(
        [sys.executable, str(CHILDREN_DIR / script), *map(str, args)],
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def finish_in_own_session(command, *, env, timeout, cwd=None):
    """Runs a command in a session of its own and returns its exit status, standard output and
    standard error. On a time-out, kills every process of that session (forked children and
    grandchildren included) and fails the test."""
    process = subprocess.Popen(
        [str(part) for part in command],
        cwd=cwd,
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        stdout, stderr = process.communicate()
        pytest.fail(f"no result within {timeout} s, killed:\n{stdout[-2000:]}{stderr[-2000:]}")
    return process.returncode, stdout, stderr


def run_in_own_session(command, *, env, timeout, cwd=None):
    """``finish_in_own_session``'s standard output; a command that fails fails the test with
    the end of its output."""
    status, stdout, stderr = finish_in_own_session(command, env=env, timeout=timeout, cwd=cwd)
    assert status == 0, stdout[-3000:] + stderr[-3000:]
    return stdout
