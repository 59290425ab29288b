#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 (codec only, ASan+UBSan) in build-fuzz and runs
# each on its seed corpus for a few seconds: fuzz-smoke.sh [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-${FUZZ_SECONDS:-20}}
dir=build-fuzz
if ! command -v clang++-14 >/dev/null 2>&1; then
  echo "fuzz-smoke: clang++-14 not found, skipped"
  exit 0
fi
if [ ! -f "$dir/CMakeCache.txt" ]; then
  generator=()
  if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DJT808_CODEC_ONLY=ON -DJT808_SANITIZE=ON -DJT808_BUILD_TESTS=OFF -DJT808_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
fi
targets=()
for src in fuzz/*_fuzz.cpp; do
  [ -e "$src" ] || continue
  targets+=("$(basename "$src" .cpp)")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz-smoke: no targets"
  exit 0
fi
cmake --build "$dir" -j2 --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The targets run side by side, one per core: each is single-threaded, and
# the smoke run takes as long as the slowest of a batch instead of the sum.
# Each prints its result when it ends.
run_one() {
  local t=$1 corpus=fuzz/corpus/$1 work seeds=()
  work=$(mktemp -d)
  if [ -d "$corpus" ]; then seeds=("$corpus"); fi
  # New inputs go to a scratch directory; the seed corpus in the repo stays as committed.
  if ! "$dir/bin/$t" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
      -artifact_prefix="$work/" "$work" "${seeds[@]}" >"$work/log" 2>&1; then
    { echo "== fuzz $t (${seconds}s)"; tail -n 60 "$work/log"; echo "fuzz-smoke: $t FAILED (artifacts in $work)"; }
    return 1
  fi
  { echo "== fuzz $t (${seconds}s)"; grep -E "stat::number_of_executed_units|Done" "$work/log" | tail -n 2 || true; }
  rm -rf "$work"
}
parallel=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 1)}
results=$(mktemp -d)
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  { run_one "$t" || touch "$results/$t.failed"; } &
done
wait
status=0
if compgen -G "$results/*.failed" >/dev/null; then status=1; fi
rm -rf "$results"
exit $status
