#!/usr/bin/env bash
# Runs every path through the call boundary under valgrind's memcheck, with the module built
# at -O0 -g, once and a hundred times over. The check fails on a report in the module's code,
# or when more calls give more memory errors or lose more memory.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/environment.sh"
install_package test
ensure_debian_package /usr/bin/valgrind valgrind
site=$(build_module_variant memcheck "-O0 -g" Debug)
# A fixed hash seed lays out the interpreter's own objects the same way in both runs.
export PYTHONPATH="$site:$project_root/tests/common" PYTHONMALLOC=malloc PYTHONHASHSEED=0
export OMP_NUM_THREADS=2
require_module_from "$site"

many=100
logs="$project_root/build/memcheck"
mkdir -p "$logs"
# Prints three counts: memcheck's errors (invalid accesses, uninitialised values; not leaks),
# the bytes definitely lost, and the lines of reports that pass through our code or pybind11's.
# Leaks are not counted as errors: the interpreter leaves hundreds of interned strings at exit,
# and how many leak records they make varies from run to run.
summary() {
    MEMCHECK_REPS=$1 valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
        --errors-for-leak-kinds=none --num-callers=40 --log-file="$logs/reps-$1.log" \
        "$venv/bin/python" "$project_root/tests/children/memcheck_calls.py"
    local log="$logs/reps-$1.log"
    echo "$(sed -n 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/p' "$log" | tr -d ,)" \
        "$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$log" | tr -d ,)" \
        "$(grep -cE 'tamso::|_tamso_native|pybind11::' "$log" || true)"
}
read -r errors_1 lost_1 ours_1 <<<"$(summary 1)"
read -r errors_many lost_many ours_many <<<"$(summary $many)"
echo "1 repetition:    $errors_1 errors, ${lost_1:-0} bytes definitely lost, $ours_1 in tamso"
echo "$many repetitions: $errors_many errors, ${lost_many:-0} bytes definitely lost, $ours_many in tamso"
failed=0
if [ "$errors_many" -gt "$errors_1" ]; then
    echo "error: more calls gave more memcheck errors" >&2
    failed=1
fi
# The 99 further passes make 891 further calls: a call that leaked even one 16-byte object
# would lose 14 KiB more. The interpreter's interned strings move by up to about 600 bytes.
if [ $((${lost_many:-0} - ${lost_1:-0})) -ge 4096 ]; then
    echo "error: more calls lost more memory" >&2
    failed=1
fi
if [ "$ours_1" != 0 ] || [ "$ours_many" != 0 ]; then
    echo "error: memcheck reported errors in the module's code" >&2
    failed=1
fi
[ "$failed" -eq 0 ] || { echo "see the logs in $logs" >&2; exit 1; }
echo "memcheck: nothing in the module, and nothing more with more calls (logs in $logs)"
