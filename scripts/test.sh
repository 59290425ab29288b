#!/usr/bin/env bash
# Behind ./test.sh: dependencies, each build configuration once, every test.
# The builds share ccache (scripts/build.sh), so a second run, or a fresh clone
# on a machine that ran it before, recompiles only what changed. Tests of one
# configuration run in parallel (ctest -j). Each phase prints its time.
set -euo pipefail
cd "$(dirname "$0")/.."

# Warnings fail the build in CI (CI=true) once this says ON; JT808_WERROR=ON|OFF
# overrides it either way.
ci_werror=OFF
werror=OFF
if [ "${CI:-}" = true ]; then werror=$ci_werror; fi
werror=${JT808_WERROR:-$werror}

phase_start=$SECONDS
phase() {
  if [ -n "${phase_name:-}" ]; then echo "== ${phase_name}: $((SECONDS - phase_start))s"; fi
  phase_name=$1
  phase_start=$SECONDS
  [ -z "$1" ] || echo "== $1"
}

phase "dependencies"
bash scripts/install-deps.sh

status=0
phase "build (normal)"
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJT808_WERROR="$werror"
phase "packaging"
bash scripts/check-packaging.sh build || status=1
phase "build (AddressSanitizer + UndefinedBehaviorSanitizer)"
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DJT808_SANITIZE=ON -DJT808_BUILD_BENCH=OFF \
  -DJT808_BUILD_INTEGRATION=OFF -DJT808_WERROR="$werror"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=$(nproc 2>/dev/null || echo 2)

phase "tests (sanitizers)"
(cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
if [ -x scripts/fuzz-smoke.sh ]; then
  phase "fuzz smoke"
  bash scripts/fuzz-smoke.sh || status=1
fi
phase "tests (normal)"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
phase ""
echo "== total: ${SECONDS}s"
exit $status
