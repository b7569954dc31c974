"""The OpenMP runtime that the native modules link, as the dynamic loader resolves it."""

import functools
import os
import subprocess

import tamso._tamso_native


@functools.cache
def linked_openmp():
    """The real path of the libgomp that ldd finds for the installed _tamso_native."""
    linked = subprocess.run(
        ["ldd", tamso._tamso_native.__file__], capture_output=True, text=True, check=True
    )
    (gomp,) = [
        line.split("=>")[1].split()[0] for line in linked.stdout.splitlines() if "libgomp" in line
    ]
    return os.path.realpath(gomp)
