#!/usr/bin/env bash
# Sets everything up, then runs the test suite on the installed package.
# Arguments are passed to pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/environment.sh"
install_package test
exec "$venv/bin/python" -m pytest "$@"
