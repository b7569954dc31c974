#!/usr/bin/env bash
# Sets everything up, then solves a realistic unmixing batch and checks its answers.
# Arguments are passed to demo/unmixing.py (see --help there).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/environment.sh"
install_package demo
exec "$venv/bin/python" "$project_root/demo/unmixing.py" "$@"
