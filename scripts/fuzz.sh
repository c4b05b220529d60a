#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ and runs each one for a bounded
# time (FUZZ_SECONDS, default 20) starting from its seeds, FUZZ_JOBS
# (default: the cores) at a time. The build directory is FUZZ_BUILD_DIR
# (default build-fuzz/); the test command passes its sanitizer build, which
# has the targets already.
# Exits non-zero when any target crashes; the crashing input is left in
# the build directory's artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-$(nproc)}
build=${FUZZ_BUILD_DIR:-./build-fuzz}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DCAMRELAY_SANITIZE=ON -DCAMRELAY_FUZZ=ON -DCAMRELAY_TESTS=OFF -DCAMRELAY_BENCH=OFF -DCAMRELAY_WERROR=ON >/dev/null
fi

targets=()
for src in tests/fuzz/fuzz_*.cpp; do
  targets+=("$(basename "$src" .cpp)")
done
ninja -C "$build" -j2 "${targets[@]}"

mkdir -p "$build/artifacts" "$build/fuzz-logs"
run_one() {
  local t=$1 corpus=$build/corpus/$1 seeds=()
  mkdir -p "$corpus"
  [ -d "tests/fuzz/seeds/$t" ] && seeds=("tests/fuzz/seeds/$t")
  if "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=70000 -close_fd_mask=3 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$t-" "$corpus" "${seeds[@]}" >"$build/fuzz-logs/$t.log" 2>&1; then
    echo 0 >"$build/fuzz-logs/$t.rc"
  else
    echo 1 >"$build/fuzz-logs/$t.rc"
  fi
}

for t in "${targets[@]}"; do
  rm -f "$build/fuzz-logs/$t.rc"
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  run_one "$t" &
done
wait

failed=()
for t in "${targets[@]}"; do
  echo "== $t (${seconds}s)"
  tail -n 25 "$build/fuzz-logs/$t.log"
  [ "$(cat "$build/fuzz-logs/$t.rc" 2>/dev/null)" = 0 ] || failed+=("$t")
done

if ((${#failed[@]})); then
  echo "crashes in: ${failed[*]}" >&2
  exit 1
fi
echo "all fuzz targets ran clean"
