#!/usr/bin/env bash
# Sets up the build and the test toolchain (scripts/setup.sh --tests), then
# runs every test in three stages: the C++ suite through CTest, the Python
# suite, and both suites again against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/sanitize.sh). Each stage runs whatever
# became of the ones before, so a failure in one hides no other's result; the
# end lists every stage with its status and its time in seconds, and the
# command fails if any stage failed. Uses the project's environment .venv (or
# $PYTHON, where that is set), whose cmake and ninja come first.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
bash scripts/setup.sh --tests
setup_seconds=$((SECONDS - start))
PYTHON=${PYTHON:-$PWD/.venv/bin/python}
export PATH="$(dirname "$("$PYTHON" -c 'import sys; print(sys.executable)')"):$PATH"
PYTEST_LOG=$(mktemp)
trap 'rm -f "$PYTEST_LOG"' EXIT

cpp_suite() {
  cmake -S . -B build/cpp -G Ninja -DQUELM_BUILD_TESTS=ON -DQUELM_BUILD_MODULE=OFF >/dev/null &&
    cmake --build build/cpp &&
    ctest --test-dir build/cpp --output-on-failure -j2
}

python_suite() {
  "$PYTHON" -m pytest tests/python -q -p no:cacheprovider | tee "$PYTEST_LOG"
}

sanitizer_stage() {
  PYTHON="$PYTHON" bash scripts/sanitize.sh
}

summary=("setup|passed|$setup_seconds")
failed=0
run_stage() {
  local name=$1 function=$2 began=$SECONDS status=0
  echo "== $name"
  # Called in a condition, so that the stage's failure ends the stage only.
  if "$function"; then status=passed; else status="FAILED ($?)"; failed=1; fi
  summary+=("$name|$status|$((SECONDS - began))")
}

run_stage "C++ suite" cpp_suite
run_stage "Python suite" python_suite
run_stage "sanitizer stage" sanitizer_stage

echo
echo "== where the time goes"
for entry in "${summary[@]}"; do
  IFS='|' read -r name status seconds <<<"$entry"
  printf '%-16s %-12s %6d s\n' "$name" "$status" "$seconds"
done
# The Python suite's own summary, which the sanitizer stage's output has
# scrolled away.
if [ -s "$PYTEST_LOG" ]; then echo "Python suite: $(tail -n 1 "$PYTEST_LOG")"; fi
exit "$failed"
