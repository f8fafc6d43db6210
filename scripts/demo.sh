#!/usr/bin/env bash
# Sets everything up and runs the demo with the project's environment .venv
# (or with $PYTHON, where that is set).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
"${PYTHON:-.venv/bin/python}" examples/demo.py
