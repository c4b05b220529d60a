#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ in build-fuzz/ and runs each one
# for a bounded time (FUZZ_SECONDS, default 20) starting from its seeds.
# Exits non-zero when any target crashes; the crashing input is left in
# build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-20}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCAMRELAY_FUZZ=ON -DCAMRELAY_TESTS=OFF -DCAMRELAY_BENCH=OFF -DCAMRELAY_WERROR=ON >/dev/null

targets=()
for src in tests/fuzz/fuzz_*.cpp; do
  targets+=("$(basename "$src" .cpp)")
done
ninja -C build-fuzz -j2 "${targets[@]}"

mkdir -p build-fuzz/artifacts
failed=()
for t in "${targets[@]}"; do
  corpus=build-fuzz/corpus/$t
  mkdir -p "$corpus"
  seeds=()
  [ -d "tests/fuzz/seeds/$t" ] && seeds=("tests/fuzz/seeds/$t")
  echo "== $t (${seconds}s)"
  if ! "./build-fuzz/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=70000 -close_fd_mask=3 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/artifacts/$t-" "$corpus" "${seeds[@]}" 2>&1 | tail -n 25; then
    failed+=("$t")
  fi
done

if ((${#failed[@]})); then
  echo "crashes in: ${failed[*]}" >&2
  exit 1
fi
echo "all fuzz targets ran clean"
