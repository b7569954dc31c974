#!/usr/bin/env bash
# Fuzzes the call boundary with atheris for a bounded time (default 300 s):
#   bash scripts/fuzz.sh [SECONDS] [libFuzzer options ...]
# New inputs collect in build/fuzz/corpus, seeded from tests/factor_qr/fuzz/corpus; a failing input is
# written to build/fuzz/ as crash-*. Copy it into tests/factor_qr/fuzz/corpus to keep it as a test.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/environment.sh"
install_package test,fuzz
seconds=${1:-300}
shift || true
mkdir -p build/fuzz/corpus
exec "$venv/bin/python" tests/factor_qr/fuzz/fuzz_boundary.py build/fuzz/corpus tests/factor_qr/fuzz/corpus \
    -max_total_time="$seconds" -max_len=4096 -artifact_prefix=build/fuzz/ "$@"
