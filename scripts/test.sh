#!/usr/bin/env bash
# Installs the dependencies, builds everything with warnings as errors and
# runs the whole test suite: unit and end-to-end tests on the Release build,
# the tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer,
# then the fuzz targets when present.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# The Release build a user or packager makes, tests and benchmarks
# included, must stay warning-free; the suite runs on it.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCAMRELAY_WERROR=ON \
  -DCAMRELAY_TESTS=ON -DCAMRELAY_BENCH=ON
ninja -C build-release -j2
(cd build-release && ctest --output-on-failure)

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAMRELAY_SANITIZE=ON -DCAMRELAY_BENCH=OFF \
  -DCAMRELAY_WERROR=ON
ninja -C build-asan -j2
(cd build-asan && ctest --output-on-failure)

bash scripts/tsan.sh

if [ -f scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi
