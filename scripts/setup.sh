#!/usr/bin/env bash
# Installs what a fresh machine lacks to build quelm (Debian and Python
# packages) and builds and installs both modules into the project's virtual
# environment .venv, made here with python3 when it does not exist yet. A
# Debian python3 is externally managed (PEP 668): pip refuses to install into
# it, so the project never does. Setting PYTHON installs into that
# interpreter instead.
#
# With --tests it also installs the test toolchain: GoogleTest and
# tests/requirements.txt (pytest, mypy, scikit-learn, Dask, ...). The demo
# needs none of it.
set -euo pipefail
cd "$(dirname "$0")/.."

with_tests=""
case "${1:-}" in
  "") ;;
  --tests) with_tests=1 ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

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

debian_packages=(g++ libboost-dev libboost-system-dev libxxhash-dev)
if [ -n "$with_tests" ]; then debian_packages+=(libgtest-dev); fi
missing=()
for pkg in "${debian_packages[@]}"; do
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

# The build requirements of pyproject.toml, installed here because the module
# is built without build isolation (into build/module, kept between builds).
python_packages=("pybind11>=3" "scikit-build-core>=0.10" "cmake>=3.18" ninja)
if [ -n "$with_tests" ]; then python_packages+=(-r tests/requirements.txt); fi
"$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore "${python_packages[@]}"
"$PYTHON" -m pip install -q --disable-pip-version-check --root-user-action=ignore \
  --no-build-isolation --config-settings=build-dir=build/module .
