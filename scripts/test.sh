#!/usr/bin/env bash
# Behind ./test.sh: dependencies, each build configuration once (normal,
# AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer for the
# concurrent parts, Windows x86-64 cross-built with mingw-w64), every test (the
# Windows unit tests and one end-to-end run under wine). The builds share ccache (scripts/build.sh), so
# a second run, or a fresh clone on a machine that ran it before, recompiles
# only what changed. Tests of one configuration run in parallel (ctest -j).
# Each phase prints its wall time and the CPU time of its processes.
set -euo pipefail
cd "$(dirname "$0")/.."

# In CI (CI=true) a compiler warning in the project's own files fails the run.
# The check reads the compiler's output instead of passing -Werror, so the
# compile flags, and with them ccache's objects, are the same as in a
# developer's build (ccache replays the warnings of the objects it serves).
# JT808_WARNINGS_FAIL=ON|OFF overrides it; JT808_WERROR=ON also compiles with -Werror.
warnings_fail=OFF
if [ "${CI:-}" = true ]; then warnings_fail=ON; fi
warnings_fail=${JT808_WARNINGS_FAIL:-$warnings_fail}
werror=${JT808_WERROR:-OFF}

# children_cpu: CPU seconds (user + system) of the processes this script waited
# for so far, in $cpu. `times` runs in this shell: in a command substitution it
# would report the subshell's children only.
times_file=$(mktemp)
trap 'rm -f "$times_file"' EXIT
children_cpu() {
  times >"$times_file"
  cpu=$(awk 'NR == 2 {
    n = split($0, f, " "); total = 0
    for (i = 1; i <= n; i++) { split(f[i], ms, "m"); total += ms[1] * 60 + ms[2] }
    printf "%d", total }' "$times_file")
}
phase_start=$SECONDS
phase_cpu=0
phase() {
  children_cpu
  if [ -n "${phase_name:-}" ]; then echo "== ${phase_name}: $((SECONDS - phase_start))s (cpu $((cpu - phase_cpu))s)"; fi
  phase_name=$1
  phase_start=$SECONDS
  phase_cpu=$cpu
  [ -z "$1" ] || echo "== $1"
}

phase "dependencies"
bash scripts/install-deps.sh
# JT808_WINDOWS=OFF leaves the Windows stage out of a local run; CI always runs it.
windows=OFF
if [ "${JT808_WINDOWS:-ON}" != OFF ] || [ "${CI:-}" = true ]; then windows=ON; fi
# On a machine without the Windows libraries, they build (once per machine,
# 20 to 30 minutes) at a low priority beside the Linux builds and tests, and
# the Windows stage waits for them. The cross tools are installed first, here,
# so that no two package installs run at once.
windows_deps=""
if [ "$windows" = ON ] && [ ! -f "$(bash scripts/build-windows-deps.sh --prefix)/.complete" ]; then
  bash scripts/build-windows-deps.sh --tools
  mkdir -p build-windows
  echo "-- the Windows libraries build in the background (build-windows/deps-output.log)"
  nice -n 15 bash scripts/build-windows-deps.sh >build-windows/deps-output.log 2>&1 &
  windows_deps=$!
fi

status=0
failed=()
# fail NAME: the phase NAME failed; the run goes on and the summary at the end names it.
fail() { status=1; failed+=("$1"); echo "== FAILED: $1"; }
# failed_tests DIR: the names of the tests the last ctest run in DIR failed.
failed_tests() { cut -d: -f2 "$1/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | tr '\n' ' '; }
# build_logged LOG DIR [cmake options...]: builds DIR, its output also in LOG;
# then, when warnings fail the run, names every warning in the project's files.
build_logged() {
  local log=$1
  shift
  mkdir -p "$(dirname "$log")"
  bash scripts/build.sh "$@" 2>&1 | tee "$log"
  if [ "$warnings_fail" = ON ]; then
    local own
    own=$(grep -E ': warning:' "$log" | grep -vE '^/usr/' | sort -u || true)
    if [ -n "$own" ]; then
      echo "$own"
      fail "compiler warnings in $1"
    fi
  fi
}
phase "build (normal)"
build_logged build/build-output.log build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJT808_WERROR="$werror"
phase "packaging"
bash scripts/check-packaging.sh build || fail "packaging"
phase "build (AddressSanitizer + UndefinedBehaviorSanitizer)"
build_logged build-asan/build-output.log build-asan -DCMAKE_BUILD_TYPE=Debug -DJT808_SANITIZE=ON \
  -DJT808_BUILD_BENCH=OFF -DJT808_BUILD_INTEGRATION=OFF -DJT808_WERROR="$werror"

phase "build (ThreadSanitizer: the concurrent parts only)"
# Sessions, outboxes and command waiters (terminal unit tests), the platform
# client, the request task pool, the MQTT connector and the logger. The Kafka
# connector is left out: librdkafka (not built for ThreadSanitizer) crashes
# its run-time.
tsan_targets=(logging_tests runtime_platform_test terminal_unit_tests platform_integration_test mq_mqtt_test cluster_unit_test)
if [ ! -f build-tsan/CMakeCache.txt ]; then
  CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true cmake -S . -B build-tsan $(command -v ninja >/dev/null && echo -G Ninja) \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJT808_TSAN=ON -DJT808_BUILD_BENCH=OFF -DJT808_WERROR="$werror" >/dev/null
fi
CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true cmake --build build-tsan -j "$(nproc 2>/dev/null || echo 2)" --target "${tsan_targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=$(nproc 2>/dev/null || echo 2)

phase "tests (sanitizers)"
(cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 600) || fail "tests (sanitizers): $(failed_tests build-asan)"
if [ -x scripts/fuzz-smoke.sh ]; then
  phase "fuzz smoke"
  bash scripts/fuzz-smoke.sh || fail "fuzz smoke"
fi
phase "tests (ThreadSanitizer)"
tsan_options="suppressions=$PWD/scripts/tsan.supp halt_on_error=0 exitcode=66 second_deadlock_stack=1"
# The tests' deadlines, and the platform tests' session timers, stretch by
# this factor (tests/support/await.h): ThreadSanitizer slows the process
# several times over, more on a busy machine.
tsan_time_scale=${JT808_TEST_TIME_SCALE:-5}
# This stage looks for races: a report (exit 66) or a crash fails it. A test
# whose own deadline passes under ThreadSanitizer's slowdown (exit 1) is noted
# only; the same test must pass in the normal build below.
for t in "${tsan_targets[@]}"; do
  echo "-- $t"
  filter='*'
  # One platform test does not fit the slowdown: its 5 MiB messages.
  if [ "$t" = platform_integration_test ]; then filter='-*OverTheLimit*'; fi
  rc=0
  (cd build-tsan && JT808_TEST_TIME_SCALE="$tsan_time_scale" TSAN_OPTIONS="$tsan_options" \
    "./bin/$t" --gtest_brief=1 --gtest_filter="$filter") || rc=$?
  if [ "$rc" -eq 1 ]; then
    echo "-- $t: test failures under ThreadSanitizer (timing), no race reported"
  elif [ "$rc" -ne 0 ]; then
    echo "-- $t: ThreadSanitizer reports or a crash (exit $rc)"
    fail "ThreadSanitizer: $t (exit $rc)"
  fi
done
phase "tests (normal)"
(cd build && ctest --output-on-failure -j "$jobs" --timeout 600) || fail "tests (normal): $(failed_tests build)"
phase "end to end"
bash tests/e2e/run.sh build || fail "end to end"
# Three drivers behind HAProxy acting as one, and one of them killed (under a minute).
phase "several drivers behind HAProxy"
bash tests/cluster/run.sh build || fail "several drivers behind HAProxy"
if [ "$windows" = ON ]; then
  phase "Windows (cross build; unit tests and end to end under wine)"
  mkdir -p build-windows
  if [ -n "$windows_deps" ]; then
    t0=$SECONDS
    wait "$windows_deps" || { cat build-windows/deps-output.log; fail "Windows libraries"; }
    echo "-- waited $((SECONDS - t0)) s for the Windows libraries"
  fi
  rc=0
  bash scripts/test-windows.sh build 2>&1 | tee build-windows/test-output.log || rc=${PIPESTATUS[0]}
  if [ "$warnings_fail" = ON ]; then
    own=$(grep -E ': warning:' build-windows/test-output.log | grep -vE '^/usr/|jt808-windows-deps' | sort -u || true)
    if [ -n "$own" ]; then
      echo "$own"
      fail "compiler warnings in build-windows"
    fi
  fi
  if [ "$rc" -ne 0 ]; then
    while read -r line; do fail "Windows: ${line#== FAILED: }"; done < <(grep '^== FAILED: ' build-windows/test-output.log | sort -u)
    [ -n "$(grep '^== FAILED: ' build-windows/test-output.log)" ] || fail "Windows (exit $rc)"
  fi
fi
phase ""
children_cpu
echo "== total: ${SECONDS}s (cpu ${cpu}s)"
# The last lines are what a CI page shows: name what failed there.
for f in "${failed[@]}"; do echo "== FAILED: $f"; done
exit $status
