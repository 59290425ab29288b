#!/usr/bin/env bash
# The Windows stage of ./test.sh:
#   scripts/test-windows.sh [linux build dir, default build]
# cross-builds the driver and its unit tests (scripts/build-windows.sh), runs
# every unit test under wine through ctest, then the end-to-end run against
# jt808-driver.exe under wine with the Linux broker, fake platform and
# simulator of the Linux build. Prints one line per part and exits non-zero
# when one failed; the last lines name what failed.
set -euo pipefail
cd "$(dirname "$0")/.."
linux_build=${1:-build}
dir=${JT808_WINDOWS_BUILD_DIR:-build-windows}

status=0
failed=()
fail() { status=1; failed+=("$1"); echo "== FAILED: $1"; }
failed_tests() { cut -d: -f2 "$1/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | tr '\n' ' '; }

# The cross tools, wine and the Windows libraries first (built once per machine).
t0=$SECONDS
bash scripts/build-windows-deps.sh >/dev/null || { echo "== FAILED: Windows libraries"; exit 1; }
echo "-- Windows libraries: $((SECONDS - t0)) s"

# A wine prefix of the project's own, made once per machine. The wine server
# is started first, persistent, and kept for the stage: otherwise the services
# wine starts with the first program keep ctest's output pipes open, and a
# server that wineboot started exits a few seconds after its last program, so
# a test that starts just then fails with "wine client error:0: recvmsg:
# Connection reset by peer". A server that is still running (wineserver -p
# then exits 2 and leaves it as it is) is waited for first.
export WINEPREFIX=${JT808_WINEPREFIX:-${HOME:-/root}/.cache/jt808-wine}
export WINEDEBUG=-all
# No .NET or HTML engine in the prefix: wine would try to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
mkdir -p "$(dirname "$WINEPREFIX")"
t0=$SECONDS
wineserver=/usr/lib/wine/wineserver
if ! "$wineserver" -p >/dev/null 2>&1; then
  timeout 60 "$wineserver" -w >/dev/null 2>&1 || true
  "$wineserver" -p >/dev/null 2>&1 || echo "-- a wine server of another run is still running; using it"
fi
"$wine" wineboot --init >/dev/null 2>&1 || true
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
echo "-- wine ready: $((SECONDS - t0)) s"

t0=$SECONDS
if ! bash scripts/build-windows.sh; then
  echo "== FAILED: Windows build"
  exit 1
fi
echo "-- Windows build: $((SECONDS - t0)) s"

# Tests that wine cannot run as Windows would, one line each: the test name
# pattern and why. Everything else the cross build makes runs.
wine_skips=(
  "ConnectionTest.APeerThatDoesNotReadIsClosedAfterTheWriteTimeout|wine 8 never completes a send that is pending when its socket is closed (it logs 'sendmsg: Socket operation on non-socket'), so the closed connection's write does not end"
  "ConnectionTest.FramesQueuedWhenTheConnectionClosesAllFail|the same: the write pending at the close never completes under wine"
)
exclude=""
for s in "${wine_skips[@]}"; do
  echo "-- not run under wine: ${s%%|*}: ${s#*|}"
  exclude="${exclude:+$exclude|}^${s%%|*}\$"
done

t0=$SECONDS
jobs=$(nproc 2>/dev/null || echo 2)
(cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 -E "$exclude") || fail "Windows unit tests under wine: $(failed_tests "$dir")"
echo "-- Windows unit tests: $((SECONDS - t0)) s"

t0=$SECONDS
E2E_WINDOWS_DRIVER="$dir/bin/jt808-driver.exe" bash tests/e2e/run.sh "$linux_build" || fail "Windows end to end under wine"
echo "-- Windows end to end: $((SECONDS - t0)) s"

for f in "${failed[@]}"; do echo "== FAILED: $f"; done
exit $status
