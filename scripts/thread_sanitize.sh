#!/usr/bin/env bash
# Runs the concurrency tests against a ThreadSanitizer build of the module. The module is
# linked to LLVM's OpenMP runtime, whose Archer tool tells TSan how OpenMP synchronises;
# TSan cannot see inside GCC's libgomp and reports its barriers as races. Arguments are passed
# to pytest. Any report fails the run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/environment.sh"
install_package test
llvm=/usr/lib/llvm-14/lib
ensure_debian_package "$llvm/libarcher.so" libomp-14-dev
# GCC compiles the OpenMP regions to libgomp's entry points, which libomp also provides.
site=$(build_module_variant thread-sanitize "-fsanitize=thread -fno-omit-frame-pointer" \
    RelWithDebInfo -DOpenMP_CXX_LIB_NAMES=omp -DOpenMP_omp_LIBRARY="$llvm/libomp.so")

export LD_PRELOAD="$(g++ -print-file-name=libtsan.so) $(g++ -print-file-name=libstdc++.so)"
export OMP_TOOL_LIBRARIES="$llvm/libarcher.so"
# The interpreter is not instrumented: only accesses in instrumented code are checked.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 report_signal_unsafe=0 ignore_noninstrumented_modules=1"
export PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}"
require_module_from "$site"
exec "$venv/bin/python" -m pytest -s -p no:cacheprovider "$project_root/tests/test_threads.py" \
    -k "concurrent or interpreter_lock" "$@"
