#!/usr/bin/env bash
# Builds the concurrency tests (fan-out, viewers, sessions, connections,
# async primitives) with ThreadSanitizer in build-tsan/ and runs them.
# Exits non-zero on a failing test or a reported race.
set -euo pipefail
cd "$(dirname "$0")/.."

# clang++ builds it in well under half of g++'s time.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCAMRELAY_TSAN=ON -DCAMRELAY_WERROR=ON \
  -DCAMRELAY_BENCH=OFF >/dev/null
ninja -C build-tsan -j2 camrelay_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ./build-tsan/tests/camrelay_tests --gtest_brief=1
