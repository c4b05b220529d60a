#!/usr/bin/env bash
# Installs the dependencies, builds everything with warnings as errors and
# runs the whole test suite: unit and end-to-end tests on the Release build,
# the tests again under AddressSanitizer and UndefinedBehaviorSanitizer, the
# concurrency tests under ThreadSanitizer, then the fuzz targets.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# The Release build a user or packager makes, tests and benchmarks
# included, must stay warning-free; the suite runs on it. The end-to-end
# tests mostly wait on real time, so two run at once.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCAMRELAY_WERROR=ON -DCAMRELAY_REQUIRE_PLAYER=ON \
  -DCAMRELAY_TESTS=ON -DCAMRELAY_BENCH=ON
ninja -C build-release -j2
(cd build-release && ctest -j2 --output-on-failure)

# One clang++ build under AddressSanitizer and UndefinedBehaviorSanitizer
# serves the suite and the fuzz targets.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCAMRELAY_SANITIZE=ON -DCAMRELAY_FUZZ=ON -DCAMRELAY_BENCH=OFF -DCAMRELAY_WERROR=ON -DCAMRELAY_REQUIRE_PLAYER=ON
ninja -C build-asan -j2
(cd build-asan && ctest -j2 --output-on-failure)

bash scripts/tsan.sh

FUZZ_BUILD_DIR=./build-asan bash scripts/fuzz.sh
