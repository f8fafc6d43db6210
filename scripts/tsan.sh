#!/usr/bin/env bash
# Builds the C++ tests with ThreadSanitizer in build/tsan and runs the tests
# of the code that runs more than one thread (forests, and the saving and
# loading of large models) under it; any race report fails the run. Not part of CI: ThreadSanitizer slows the suite down
# several times over for code whose threading changes rarely.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=build/tsan
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELM_BUILD_TESTS=ON \
  -DQUELM_BUILD_MODULE=OFF -DQUELM_SANITIZE=thread >/dev/null
cmake --build "$BUILD" -j2 >/dev/null
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" "$BUILD/quelm_tests" --gtest_filter='Forest*:SoftVoting*:MemoryLimits*:ModelFormat*'
