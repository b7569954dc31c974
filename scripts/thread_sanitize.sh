#!/usr/bin/env bash
# Runs the concurrency tests against a ThreadSanitizer build of the module. The module is
# linked to LLVM's OpenMP runtime, whose Archer tool tells TSan how OpenMP synchronises;
# TSan cannot see inside GCC's libgomp and reports its barriers as races. Arguments are passed
# to pytest. Any report fails the run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/environment.sh"

llvm=$(find_llvm_openmp "the ThreadSanitizer check") || exit 0
echo "LLVM's OpenMP runtime and Archer from $llvm"

install_package test

# The TSan runtime preloaded below must be the one of the compiler that builds the module.
cxx=$(find_cxx)
tsan=$(compiler_library "$cxx" libtsan.so)
libstdcxx=$(compiler_library "$cxx" libstdc++.so)
# GCC compiles the OpenMP regions to libgomp's entry points, which libomp also provides.
site=$(build_module_variant thread-sanitize "-fsanitize=thread -fno-omit-frame-pointer" \
    RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" -DOpenMP_CXX_LIB_NAMES=omp \
    -DOpenMP_omp_LIBRARY="$llvm/libomp.so")

export LD_PRELOAD="$tsan $libstdcxx"
export OMP_TOOL_LIBRARIES="$llvm/libarcher.so"
# The interpreter is not instrumented: only accesses in instrumented code are checked.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 report_signal_unsafe=0 ignore_noninstrumented_modules=1"
export PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}"
require_module_from "$site"
exec "$venv/bin/python" -m pytest -s -p no:cacheprovider "$project_root/tests/common/test_threads.py" \
    -k "concurrent or interpreter_lock" "$@"
