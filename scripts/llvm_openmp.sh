#!/usr/bin/env bash
# Runs the fork tests, the exit tests and the recorded outputs' test against a build of the
# module linked to LLVM's OpenMP runtime (Debian's libomp-N-dev) instead of GCC's libgomp. A
# forked process must keep its full team there, a process must exit cleanly with daemon threads
# inside calls (the runtime is torn down at exit), and every result must have the recorded bits.
# Arguments are passed to pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/environment.sh"
llvm=$(find_llvm_openmp "the LLVM OpenMP check") || exit 0
install_package test
# GCC compiles the OpenMP regions to libgomp's entry points, which libomp also provides.
site=$(build_module_variant llvm-openmp "" Release -DOpenMP_CXX_LIB_NAMES=omp \
    -DOpenMP_omp_LIBRARY="$llvm/libomp.so")
export PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}"
require_module_from "$site"
# The fork and exit tests' children inherit PYTHONPATH, so they load this build too.
exec "$venv/bin/python" -m pytest -p no:cacheprovider "$project_root/tests/common/test_fork.py" \
    "$project_root/tests/common/test_threads.py::test_the_process_exits_cleanly_with_daemon_threads_inside_calls" \
    "$project_root/tests/factor_qr/test_recorded_outputs.py" "$@"
