#!/usr/bin/env bash
# Installs the dependencies, builds everything with warnings as errors and
# runs the whole test suite: unit and end-to-end tests, a Release build of
# the executable, the tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer,
# then the fuzz targets when present.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAMRELAY_WERROR=ON
ninja -C build -j2
(cd build && ctest --output-on-failure)

# The plain Release build a user or packager makes must stay warning-free.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCAMRELAY_WERROR=ON \
  -DCAMRELAY_TESTS=OFF -DCAMRELAY_BENCH=OFF
ninja -C build-release -j2 camrelay

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAMRELAY_SANITIZE=ON -DCAMRELAY_BENCH=OFF \
  -DCAMRELAY_WERROR=ON
ninja -C build-asan -j2
(cd build-asan && ctest --output-on-failure)

bash scripts/tsan.sh

if [ -f scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh
fi
