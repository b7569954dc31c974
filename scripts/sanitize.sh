#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer and runs the test
# suite against that build. Any report aborts the process it occurs in, so a clean run means
# zero reports. Arguments are passed to pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/environment.sh"
install_package test
# The runtime libraries preloaded below must be the ones of the compiler that builds the module.
cxx=$(find_cxx)
asan=$(compiler_library "$cxx" libasan.so)
libstdcxx=$(compiler_library "$cxx" libstdc++.so)
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
site=$(build_module_variant sanitize "$flags" RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx")

# The interpreter is not built with the sanitizers: their runtime must be loaded first, and
# with it the C++ runtime, or exceptions thrown in the module are not caught. The interpreter
# keeps objects until exit on purpose, so leak reports would be noise.
export LD_PRELOAD="$asan $libstdcxx"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_init_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Python's allocator hides its blocks from ASan; malloc lets it see every one.
export PYTHONMALLOC=malloc
export PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}"
# The fault-injection module of the tests is built with the same compiler and flags.
export CXX="$cxx" CXXFLAGS="$flags"

require_module_from "$site"

# ASan's shadow memory cannot live under an address-space limit, and its quarantine of freed
# blocks grows the resident set. The wheel and type-checking tests do not load this module.
exec "$venv/bin/python" -m pytest -s -p no:cacheprovider -m "not plain_memory" \
    --ignore="$project_root/tests/packaging" \
    --ignore="$project_root/tests/package/test_typing.py" "$@"
