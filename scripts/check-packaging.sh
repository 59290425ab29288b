#!/usr/bin/env bash
# Checks packaging/ against a finished build: check-packaging.sh [build dir]
#  - the systemd unit: systemd-analyze verify (ExecStart pointed at the built
#    binary), a low security exposure, its own user, restart on failure, the
#    environment file;
#  - the Dockerfile: Debian 12 stages, a build stage that installs only the
#    build set of scripts/install-deps.sh, its CMake options configure, a
#    runtime stage that installs the Debian package as a non-root user with a
#    volume for the attachments, every COPY source present, build trees kept
#    out of the context;
#  - the package sets of scripts/install-deps.sh: what the build stage's
#    configuration finds comes from the build set, what the build tree's
#    configuration finds from the run set (./run.sh);
#  - the Debian package, built, installed, run and purged (scripts/test-package.sh);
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

# Prints "file (package)" for each file a CMake cache found under /usr (a
# library, a program, a package's configuration file) whose Debian package is
# not among the packages that `install-deps.sh <set>` installs or those
# packages' dependencies, recursively: what a machine (or the Dockerfile's build
# stage) with only that set would lack. Nothing when every file is covered.
cache_outside_set() {
  # shellcheck disable=SC2046  # the set's package names are words
  apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
    --no-enhances $(bash scripts/install-deps.sh "$2" --list) 2>/dev/null | grep -v '^ ' | tr -d '<>' \
    > "$work/closure-$2"
  python3 - "$1" "$work/closure-$2" <<'EOF'
import glob, os, re, subprocess, sys
closure = set(open(sys.argv[2]).read().split())
files = []
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = re.match(r"^([A-Za-z0-9_.+-]+):(FILEPATH|PATH)=(/usr/.+)$", line.rstrip("\n"))
    if not m or m.group(1).startswith("CMAKE_"):
        continue
    path = m.group(3)
    if m.group(2) == "PATH":
        # A package's CMake directory names its configuration file; include directories are shared.
        found = sorted(glob.glob(path + "/*[Cc]onfig.cmake")) if m.group(1).endswith("_DIR") else []
        if not found:
            continue
        path = found[0]
    if os.path.isfile(path):
        files.append(path)

def owners(paths):
    """path -> package, from one dpkg -S call ("pkg[:arch][, pkg2]: path" lines)."""
    out = subprocess.run(["dpkg", "-S"] + paths, capture_output=True, text=True).stdout if paths else ""
    found = {}
    for line in out.splitlines():
        packages, _, path = line.partition(": ")
        found.setdefault(path, packages.split(",")[0].split(":")[0].strip())
    return found

found = owners(files)
# A library's .so link may be listed under its real name only (merged /usr).
rest = {os.path.realpath(f): f for f in files if f not in found}
for real, package in owners(list(rest)).items():
    found[rest[real]] = package
for f in files:
    # Files of no package (built here, a local install) are no package's business.
    if f in found and found[f] not in closure:
        print("%s (%s)" % (f, found[f]))
EOF
}

# ---- systemd unit ----
installed_path=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
grep -q '^User=jt808$' "$unit" || fail "$unit: does not run as the jt808 user"
grep -q '^Restart=on-failure$' "$unit" || fail "$unit: does not restart on failure"
grep -q '^EnvironmentFile=/etc/jt808-driver/jt808-driver.env$' "$unit" || fail "$unit: reads no environment file"
[ -f packaging/jt808-driver.env ] || fail "packaging/jt808-driver.env is missing"
[ "$installed_path" = /usr/bin/jt808-driver ] || fail "$unit starts $installed_path, not the package's /usr/bin/jt808-driver"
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
grep -q '^RUN bash scripts/install-deps.sh build ' "$dockerfile" ||
  fail "$dockerfile: the build stage does not install just the build set (install-deps.sh build)"
grep -q 'cpack -G DEB' "$dockerfile" || fail "$dockerfile: the build stage makes no Debian package"
grep -q 'apt-get install .*jt808-driver_\*_amd64\.deb' <<< "$(tr '\n' ' ' < "$dockerfile" | sed 's/\\ / /g')" ||
  fail "$dockerfile: the runtime stage does not install the package"
grep -q '^VOLUME \["/var/lib/jt808-driver"\]$' "$dockerfile" || fail "$dockerfile: no volume for the attachments"
if [ -f "$dockerfile.dockerignore" ]; then
  grep -qx 'build\*' "$dockerfile.dockerignore" || fail "$dockerfile.dockerignore: build trees go into the context"
else
  fail "$dockerfile.dockerignore is missing: build trees would go into the context"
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
  else
    missing=$(cache_outside_set "$work/configure/CMakeCache.txt" build) || true
    [ -z "$missing" ] || fail "$dockerfile: its configuration uses files that install-deps.sh build does not bring: $missing"
  fi
fi
# ./run.sh configures the whole tree (tests included) with the run set.
if [ -f "$build/CMakeCache.txt" ]; then
  missing=$(cache_outside_set "$build/CMakeCache.txt" run) || true
  [ -z "$missing" ] || fail "scripts/run.sh: the tree's configuration uses files that install-deps.sh run does not bring: $missing"
fi

# The package: what the runtime stage installs.
bash scripts/test-package.sh "$build" || fail "the Debian package (scripts/test-package.sh)"

if command -v docker >/dev/null 2>&1 && docker info >/dev/null 2>&1; then
  echo "check-packaging: docker build"
  docker build -f "$dockerfile" -t jt808-driver:check . || fail "docker build failed"
else
  echo "check-packaging: no Docker engine, Dockerfile checked statically"
fi

if [ $status -eq 0 ]; then echo "check-packaging: ok"; fi
exit $status
