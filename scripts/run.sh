#!/usr/bin/env bash
# Installs the build dependencies, builds camrelay and runs it in the
# foreground. Arguments are passed on as flags, e.g. -APIPort 8088.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAMRELAY_WERROR=ON -DCAMRELAY_REQUIRE_PLAYER=ON
ninja -C build -j2 camrelay
exec ./build/camrelay "$@"
