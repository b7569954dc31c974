"""This process's memory as the kernel accounts it; tracemalloc cannot see C++ allocations."""

import pathlib


def status_bytes(field):
    """A size field of /proc/self/status (VmRSS, VmHWM, VmSize, ...), in bytes."""
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise RuntimeError(f"/proc/self/status has no {field}")
