#!/usr/bin/env bash
# Behind ./test.sh: dependencies, both builds, every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

status=0
echo "== build (normal)"
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DJT808_SANITIZE=ON -DJT808_BUILD_BENCH=OFF -DJT808_BUILD_INTEGRATION=OFF

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=$(nproc 2>/dev/null || echo 2)

echo "== tests (sanitizers)"
(cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
if [ -x scripts/fuzz-smoke.sh ]; then
  echo "== fuzz smoke"
  bash scripts/fuzz-smoke.sh || status=1
fi
echo "== tests (normal)"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600) || status=1
exit $status
