#!/usr/bin/env bash
# Sets everything up, then runs the test suite on the installed package. Arguments are passed to
# pytest. With four cores or more the tests run on a worker process per two cores (pytest-xdist),
# each solving on teams of cores/workers threads, so that the workers' teams together fit the
# machine; the tests marked `alone` run one after another on a single worker. The packaging
# tests are a stage of their own:
#   bash scripts/test.sh -m packaging
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/environment.sh"
install_package test
cores=$(nproc)
workers=$((cores / 2))
if [ "$workers" -lt 2 ]; then
    exec "$venv/bin/python" -m pytest "$@"
fi
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-$((cores / workers))}"
exec "$venv/bin/python" -m pytest -n "$workers" --dist loadgroup "$@"
