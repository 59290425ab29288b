#!/usr/bin/env bash
# Builds the driver for Windows x86-64 on this Debian machine:
#   scripts/build-windows.sh [cmake options...]
# installs the cross tools and wine, builds the Windows libraries once
# (scripts/build-windows-deps.sh, cached outside the checkout), then
# cross-builds the project into build-windows/ (override with
# JT808_WINDOWS_BUILD_DIR). The result is build-windows/bin/jt808-driver.exe,
# statically linked: it needs no DLL beside it. The unit tests land beside it
# and run under wine through ctest (scripts/test-windows.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=$(bash scripts/build-windows-deps.sh | tail -1)
dir=${JT808_WINDOWS_BUILD_DIR:-build-windows}
# Lets ccache reuse objects across checkouts in different directories.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DJT808_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
else
  cmake -S . -B "$dir" -DJT808_WINDOWS_PREFIX="$prefix" "$@" >/dev/null
fi
targets=()
for t in ${JT808_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" "${targets[@]}"
echo "Windows build: $dir/bin/jt808-driver.exe"
