#!/usr/bin/env bash
# Runs every path through the call boundary under valgrind's memcheck, with the module built
# at -O0 -g, once and ten times over. The interpreter's own reports are the same in both runs;
# the check fails on a report in the module's code, or when more calls give more reports or
# lose more memory.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/environment.sh"
install_package test
if ! command -v valgrind >/dev/null; then
    if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind
    else
        echo "error: valgrind is missing; install it with: sudo apt-get install valgrind" >&2
        exit 1
    fi
fi
site=$(build_module_variant memcheck "-O0 -g" Debug)
# A fixed hash seed lays out the interpreter's own objects the same way in both runs.
export PYTHONPATH="$site:$project_root/tests" PYTHONMALLOC=malloc PYTHONHASHSEED=0 OMP_NUM_THREADS=2
require_module_from "$site"

logs="$project_root/build/memcheck"
mkdir -p "$logs"
summary() {
    MEMCHECK_REPS=$1 valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
        --errors-for-leak-kinds=definite --num-callers=40 --log-file="$logs/reps-$1.log" \
        "$venv/bin/python" "$project_root/tests/memcheck_calls.py"
    # The error count, the bytes definitely lost, and how many reports pass through our code.
    sed -n -e 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/errors \1/p' \
        -e 's/.*definitely lost: \([0-9,]*\) bytes.*/definitely-lost \1/p' "$logs/reps-$1.log"
    echo "in-tamso $(grep -cE 'tamso::|_tamso_native|pybind11::' "$logs/reps-$1.log" || true)"
}
once=$(summary 1)
ten=$(summary 10)
echo "1 repetition:   " $once
echo "10 repetitions: " $ten
value() { echo "$2" | tr ' ' '\n' | grep -A1 -x "$1" | tail -1 | tr -d ,; }
failed=0
if [ "$(value errors "$once")" != "$(value errors "$ten")" ]; then
    echo "error: more calls gave more memcheck errors" >&2
    failed=1
fi
# The 81 further calls would lose at least 16 bytes each if a call leaked; the interpreter's
# own losses move by a few hundred bytes between runs.
if [ $(($(value definitely-lost "$ten") - $(value definitely-lost "$once"))) -ge 1024 ]; then
    echo "error: more calls lost more memory" >&2
    failed=1
fi
if [ "$(value in-tamso "$once")" != 0 ] || [ "$(value in-tamso "$ten")" != 0 ]; then
    echo "error: memcheck reported errors in the module's code" >&2
    failed=1
fi
[ "$failed" -eq 0 ] || { echo "see the logs in $logs" >&2; exit 1; }
echo "memcheck: nothing in the module, and nothing more with more calls (logs in $logs)"
