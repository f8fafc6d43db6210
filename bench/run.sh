#!/usr/bin/env bash
# Builds and installs quelm, installs the benchmark's own packages and runs
# the benchmark against scikit-learn. Extra arguments go to run_bench.py
# (for example --quick for a smoke run of about a minute; a full run takes
# about ten minutes on a 2-core machine).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PYTHON=${PYTHON:-$PWD/.venv/bin/python}
"$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore -r bench/requirements.txt

# Some hosts set OPENBLAS_CORETYPE (with OPENBLAS_L2_SIZE) to work around
# older OpenBLAS builds; on a current numpy they force a slower kernel, which
# would handicap the libraries measured here. Both go, together, for this
# command only.
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$PYTHON" bench/run_bench.py "$@"
