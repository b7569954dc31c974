#!/usr/bin/env bash
# Sets everything up, then times the solver against its peers on the same problems.
# Arguments are passed to benchmarks/compare_solvers.py (see --help there); with --nmf first,
# the rest go to benchmarks/nmf_warm_start.py, the warm-start loop, instead; with
# --nmf-vs-sklearn first, to benchmarks/nmf_vs_sklearn.py, the NMF beside scikit-learn's; with
# --nmf-dask first, to benchmarks/nmf_on_dask.py, the NMF of a Dask Y beside the in-memory one;
# with --nmf-disk first, to benchmarks/nmf_on_disk.py, the NMF and least squares of a Y on disk;
# with --nmf-sparse first, to benchmarks/nmf_sparse.py, the NMF of a sparse Y beside
# scikit-learn's;
# with --dask-workers first, to benchmarks/dask_workers.py, a cluster of worker processes beside
# one process on the same cores; with --least-squares first, to benchmarks/least_squares.py, the
# least-squares front door; with --latency first, to benchmarks/loop_latency.py, the latency of
# calls and of a user's loop.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/environment.sh"
install_package bench
script=compare_solvers.py
case "${1:-}" in
--nmf) script=nmf_warm_start.py && shift ;;
--nmf-vs-sklearn) script=nmf_vs_sklearn.py && shift ;;
--nmf-dask) script=nmf_on_dask.py && shift ;;
--nmf-disk) script=nmf_on_disk.py && shift ;;
--nmf-sparse) script=nmf_sparse.py && shift ;;
--dask-workers) script=dask_workers.py && shift ;;
--least-squares) script=least_squares.py && shift ;;
--latency) script=loop_latency.py && shift ;;
esac
exec "$venv/bin/python" "$project_root/benchmarks/$script" "$@"
