#!/usr/bin/env bash
# Sets everything up, then times the solver against its peers on the same problems.
# Arguments are passed to benchmarks/compare_solvers.py (see --help there).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/environment.sh"
install_package bench
exec "$venv/bin/python" "$project_root/benchmarks/compare_solvers.py" "$@"
