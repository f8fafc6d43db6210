#!/usr/bin/env bash
# Sets everything up and runs every test: the C++ suite through CTest, both
# suites again against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/sanitize.sh), then the Python suite,
# whose summary is the last line printed. Uses the project's environment
# .venv (or $PYTHON, where that is set), whose cmake and ninja come first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PYTHON=${PYTHON:-$PWD/.venv/bin/python}
export PATH="$(dirname "$("$PYTHON" -c 'import sys; print(sys.executable)')"):$PATH"

cmake -S . -B build/cpp -G Ninja -DQUELM_BUILD_TESTS=ON -DQUELM_BUILD_MODULE=OFF >/dev/null
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure -j2

PYTHON="$PYTHON" bash scripts/sanitize.sh

"$PYTHON" -m pytest tests/python -q -p no:cacheprovider
