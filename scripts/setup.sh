#!/usr/bin/env bash
# Installs what a fresh machine lacks (Debian and Python packages) and builds
# and installs the quelm module into the current Python.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3}
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

missing=()
for pkg in g++ libboost-dev libboost-system-dev libgtest-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

"$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore \
  "pybind11>=3" "scikit-build-core>=0.10" "cmake>=3.18" ninja build numpy pytest hypothesis mypy \
  scikit-learn joblib tqdm pandas matplotlib "dask[distributed]"
"$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore \
  --no-build-isolation --config-settings=build-dir=build/module .
