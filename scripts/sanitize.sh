#!/usr/bin/env bash
# Builds the C++ tests and the Python module with AddressSanitizer and
# UndefinedBehaviorSanitizer in build/asan, runs the C++ suite under
# LeakSanitizer and the whole Python suite against that module, and fails on
# any sanitizer report. Expects what scripts/setup.sh --tests installs, and uses the
# project's environment .venv (or $PYTHON, where that is set).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PYTHON=${PYTHON:-$ROOT/.venv/bin/python}
PYTHON_EXE=$("$PYTHON" -c 'import sys; print(sys.executable)')
export PATH="$(dirname "$PYTHON_EXE"):$PATH"  # the environment's cmake and ninja
BUILD=$ROOT/build/asan

echo "== sanitizer build (address, undefined) in build/asan"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELM_BUILD_TESTS=ON \
  -DQUELM_SANITIZE=address,undefined -DPython_EXECUTABLE="$PYTHON_EXE" >/dev/null
if ! cmake --build "$BUILD" -j2 >"$BUILD/build.log" 2>&1; then
  cat "$BUILD/build.log" >&2
  exit 1
fi

# AddressSanitizer writes its reports to files as well as failing the process,
# so that a report of a child process whose output a test does not show still
# fails the stage. UndefinedBehaviorSanitizer, running beside it, ignores
# log_path and writes to stderr, which is scanned instead.
REPORTS=$(mktemp -d)
trap 'rm -rf "$REPORTS"' EXIT
echo "== C++ tests under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer"
if ! ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$BUILD" --output-on-failure -j2 >"$BUILD/ctest.log" 2>&1; then
  cat "$BUILD/ctest.log" >&2
  exit 1
fi
tail -n 3 "$BUILD/ctest.log"

# quelm_sklearn is a package: its Python sources beside the sanitized _core,
# in a folder of its own that comes before the installed package on the path.
PACKAGE=$BUILD/python/quelm_sklearn
rm -rf "$BUILD/python"
mkdir -p "$PACKAGE"
ln -s "$ROOT"/python/quelm_sklearn/* "$PACKAGE/"
ln -s "$BUILD"/_core.*.so "$PACKAGE/"

echo "== Python tests against the sanitizer build"
# The interpreter is not instrumented, so the sanitizer runtime must be loaded
# before anything else; CPython's own allocations at exit are no leaks of this
# module. Child interpreters that tests start inherit all of this.
run_sanitized() {
  env LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
    ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:log_path=$REPORTS/asan" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    PYTHONPATH="$BUILD:$BUILD/python${PYTHONPATH:+:$PYTHONPATH}" \
    QUELM_SANITIZED=1 \
    "$PYTHON_EXE" "$@"
}
run_sanitized -c "
import os, sys, quelm
from quelm_sklearn import _core
for module, folder in ((quelm, '$BUILD'), (_core, '$PACKAGE')):
    if os.path.dirname(os.path.abspath(module.__file__)) != folder:
        sys.exit('the sanitizer stage imported ' + module.__file__ + ', not the module of build/asan')
"
# pytest captures only sys.stdout and sys.stderr: a sanitizer report that ends
# the pytest process itself must not vanish with its captured output.
set +e
run_sanitized -m pytest tests/python -q -p no:cacheprovider --no-header --capture=sys 2>&1 \
  | tee "$BUILD/pytest.log"
status=${PIPESTATUS[0]}
set -e
failed=0
if compgen -G "$REPORTS/*" >/dev/null; then
  echo "AddressSanitizer reports:" >&2
  cat "$REPORTS"/* >&2
  failed=1
fi
if grep -q "runtime error:" "$BUILD/pytest.log"; then
  echo "UndefinedBehaviorSanitizer reports:" >&2
  grep -A 12 "runtime error:" "$BUILD/pytest.log" >&2
  failed=1
fi
if [ "$status" -ne 0 ] || [ "$failed" -ne 0 ]; then
  echo "Python tests failed against the sanitizer build (pytest status $status)" >&2
  exit 1
fi
echo "== sanitizer stage passed"
