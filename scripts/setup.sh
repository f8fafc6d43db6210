#!/usr/bin/env bash
# Installs what a fresh machine lacks (Debian and Python packages) and builds
# and installs the quelm module into the project's virtual environment .venv,
# made here with python3 when it does not exist yet. A Debian python3 is
# externally managed (PEP 668): pip refuses to install into it, so the
# project never does. Setting PYTHON installs into that interpreter instead.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
apt_updated=""
apt_install() {
  echo "Installing Debian packages: $*"
  if [ -z "$apt_updated" ]; then
    $SUDO apt-get update -qq
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$@" >/dev/null
}

missing=()
for pkg in g++ libboost-dev libboost-system-dev libgtest-dev libxxhash-dev; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then apt_install "${missing[@]}"; fi

if [ -z "${PYTHON:-}" ]; then
  if [ ! -x .venv/bin/python ]; then
    # Debian's python3 makes environments only with python3-venv installed.
    if ! python3 -m venv .venv >/dev/null 2>&1; then
      rm -rf .venv
      apt_install python3-venv
      python3 -m venv .venv
    fi
  fi
  PYTHON=.venv/bin/python
fi

# The module compiles against the interpreter's headers, which Debian ships
# apart from its python3.
if ! "$PYTHON" -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
  apt_install python3-dev
fi

"$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore \
  "pybind11>=3" "scikit-build-core>=0.10" "cmake>=3.18" ninja build numpy pytest hypothesis mypy \
  scikit-learn joblib tqdm pandas matplotlib "dask[distributed]" xxhash
"$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore \
  --no-build-isolation --config-settings=build-dir=build/module .
