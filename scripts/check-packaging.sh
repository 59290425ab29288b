#!/usr/bin/env bash
# Checks packaging/ against a finished build: check-packaging.sh [build dir]
#  - the systemd unit: systemd-analyze verify (ExecStart pointed at the built
#    binary), a low security exposure, its own user, restart on failure, the
#    environment file;
#  - the Dockerfile: Debian 12 stages, a non-root user, every COPY source present,
#    the build stage's CMake options configure, and the runtime stage installs
#    the package of every shared library the built driver links;
#  - with a Docker engine (docker info answers): docker build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
binary=$build/bin/jt808-driver
unit=packaging/jt808-driver.service
dockerfile=packaging/Dockerfile
status=0
fail() {
  echo "check-packaging: $*"
  status=1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[ -x "$binary" ] || { echo "check-packaging: build $binary first"; exit 1; }

# ---- systemd unit ----
installed_path=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
grep -q '^User=jt808$' "$unit" || fail "$unit: does not run as the jt808 user"
grep -q '^Restart=on-failure$' "$unit" || fail "$unit: does not restart on failure"
grep -q '^EnvironmentFile=/etc/jt808-driver/jt808-driver.env$' "$unit" || fail "$unit: reads no environment file"
[ -f packaging/jt808-driver.env ] || fail "packaging/jt808-driver.env is missing"
grep -q "^COPY --from=build .* $installed_path\$" "$dockerfile" ||
  fail "$unit starts $installed_path, which the Dockerfile does not install"
if command -v systemd-analyze >/dev/null 2>&1; then
  sed "s|^ExecStart=$installed_path|ExecStart=$(realpath "$binary")|" "$unit" > "$work/jt808-driver.service"
  systemd-analyze verify "$work/jt808-driver.service" || fail "$unit: systemd-analyze verify failed"
  # Exposure on systemd's 0-10 scale, given here in tenths.
  if ! systemd-analyze security --offline=true --threshold=30 "$work/jt808-driver.service" > "$work/security" 2>&1; then
    tail -n 1 "$work/security"
    fail "$unit: security exposure above 3.0"
  fi
else
  echo "check-packaging: systemd-analyze not found, unit checked by its text only"
fi

# ---- Dockerfile ----
if grep '^FROM ' "$dockerfile" | grep -vqE '^FROM debian:(12|12-slim|bookworm|bookworm-slim)( |$)'; then
  fail "$dockerfile: a stage is not Debian 12"
fi
last_user=$(sed -n 's/^USER \([^ ]*\).*/\1/p' "$dockerfile" | tail -n 1)
case "$last_user" in
  "" | root | 0 | 0:*) fail "$dockerfile: the image runs as root" ;;
esac
# COPY sources, relative to the build context (the repository root).
while read -r src; do
  [ -e "$src" ] || fail "$dockerfile: COPY source $src does not exist"
done < <(grep '^COPY ' "$dockerfile" | grep -v -- '--from=' | awk '{for (i = 2; i < NF; i++) print $i}')

# The build stage's configuration must configure (the options turn whole trees off).
options=$(tr '\n' ' ' < "$dockerfile" | sed 's/\\ / /g' | grep -o 'cmake -S \. -B /build [^&]*' | head -n 1 |
  sed 's|cmake -S \. -B /build||')
if [ -z "$options" ]; then
  fail "$dockerfile: no cmake configure step found"
else
  # shellcheck disable=SC2086  # the options are words
  if ! cmake -S . -B "$work/configure" $options > "$work/configure.log" 2>&1; then
    tail -n 20 "$work/configure.log"
    fail "$dockerfile: its cmake options do not configure"
  fi
fi

# The runtime stage's packages cover every library the driver links directly.
runtime_stage=$(awk '/^FROM /{n++} n==2' "$dockerfile" | grep -v '^#')
installed=$(tr '\n' ' ' <<< "$runtime_stage" | sed 's/\\ / /g' | grep -o 'apt-get install [^&]*' |
  tr ' ' '\n' | grep -vE '^(apt-get|install|-.*|)$' | sort -u)
if command -v readelf >/dev/null 2>&1 && command -v dpkg >/dev/null 2>&1; then
  # The host architecture's copy of each library: other architectures' packages
  # (libc6-i386 and the like) may provide a file of the same name.
  multiarch=$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
  for lib in $(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    package=$(dpkg -S "*/$multiarch/$lib" 2>/dev/null | cut -d: -f1 | grep -v -- '-dev$' | head -n 1 || true)
    [ -n "$package" ] || package=$(dpkg -S "*/$lib" 2>/dev/null | cut -d: -f1 | grep -v -- '-dev$' | head -n 1 || true)
    if [ -z "$package" ]; then
      fail "no Debian package provides $lib"
    elif ! grep -qx "$package" <<< "$installed"; then
      fail "$dockerfile: the runtime stage does not install $package (for $lib)"
    fi
  done
fi

if command -v docker >/dev/null 2>&1 && docker info >/dev/null 2>&1; then
  echo "check-packaging: docker build"
  docker build -f "$dockerfile" -t jt808-driver:check . || fail "docker build failed"
else
  echo "check-packaging: no Docker engine, Dockerfile checked statically"
fi

if [ $status -eq 0 ]; then echo "check-packaging: ok"; fi
exit $status
