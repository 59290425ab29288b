#!/usr/bin/env bash
# The Debian package, built, installed, run and removed: test-package.sh [build dir]
# The build tree (default "build") must have jt808-driver, fake-platform and
# jt808-sim built.
#
#  1. cpack builds <build>/package/jt808-driver_<version>_amd64.deb; its Depends
#     must name the package of every shared library the driver links.
#  2. In a throw-away root (this machine's root under an overlay, in a mount
#     namespace of its own: whatever the package does there is gone
#     afterwards, and the machine's own systemd is never asked anything) it is
#     installed with dpkg, and the jt808 user, the modes of its directory and
#     environment file and the conffiles are checked.
#  3. systemd-analyze verify on the installed unit.
#  4. The installed driver is started the way the unit starts it (its user,
#     working directory, environment file and command line) with the broker
#     and platform ports of this test added to the environment, against
#     Debian's mosquitto and the bundled fake platform; a simulated terminal
#     reports and uploads a file: its data point must reach the broker and the
#     file land under /var/lib/jt808-driver. SIGTERM must end it with status 0.
#  5. dpkg -r keeps only the configuration and the data; dpkg -P leaves nothing
#     but the jt808 user (kept on purge, as Debian keeps system users) and
#     dpkg's own records.
# Runs as root (through sudo otherwise); every process it starts is stopped by
# process id. Prints each step's output; "test-package: ok" at the end, or the
# first failure and status 1.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

if [ "$(id -u)" -ne 0 ]; then exec sudo bash "$0" "$@"; fi
if [ -z "${JT808_PACKAGE_TEST_NAMESPACE:-}" ]; then
  JT808_PACKAGE_TEST_NAMESPACE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

fail() {
  echo "test-package: FAIL $*"
  exit 1
}
step() { echo "-- $*"; }
for b in jt808-driver fake-platform jt808-sim; do
  [ -x "$build/bin/$b" ] || fail "build $build/bin/$b first"
done
[ -f "$build/CPackConfig.cmake" ] || fail "$build has no CPack configuration"

# Private to this mount namespace: the work directory, the overlay and the
# processes' files all vanish with it.
work=$(mktemp -d "${TMPDIR:-/tmp}/jt808-package.XXXXXX")
mount -t tmpfs jt808-package-test "$work"
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
  umount -R "$work" 2>/dev/null || true
  rmdir "$work" 2>/dev/null || true
}
trap cleanup EXIT

# ---- 1. the package ----
step "cpack"
(cd "$build" && cpack -G DEB --config CPackConfig.cmake) > "$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  fail "cpack"
}
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$build/package/jt808-driver_${version}_amd64.deb
[ -f "$deb" ] || fail "cpack did not write $deb: $(cat "$work/cpack.log")"
echo "$deb"
dpkg-deb --info "$deb" | sed -n '/^ Package:/,$p'
dpkg-deb --contents "$deb" | awk '{print $1, $2, $6, $7, $8}'
depends=$(dpkg-deb --field "$deb" Depends)
# The package names of Depends, one a line (versions and alternatives dropped).
depends_names=$(tr ',|' '\n\n' <<< "$depends" | awk 'NF {print $1}')
multiarch=$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
for lib in $(readelf -d "$build/bin/jt808-driver" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  package=$(dpkg -S "*/$multiarch/$lib" 2>/dev/null | cut -d: -f1 | grep -v -- '-dev$' | head -n 1 || true)
  [ -n "$package" ] || fail "no Debian package provides $lib"
  grep -qxF "$package" <<< "$depends_names" || fail "Depends lacks $package (for $lib): $depends"
done
grep -qxF adduser <<< "$depends_names" || fail "Depends lacks adduser (postinst)"

# ---- 2. install into a throw-away root ----
mkdir "$work/upper" "$work/overlay-work" "$work/root"
root=$work/root
mount -t overlay jt808-package-root -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
for d in proc sys dev; do mount --rbind "/$d" "$root/$d"; done
# A /run without systemd's directory: the maintainer scripts leave systemd alone.
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
in_root() { chroot "$root" "$@"; }
cp "$deb" "$root/tmp/"
step "dpkg -i $(basename "$deb")"
in_root dpkg -i "/tmp/$(basename "$deb")" || fail "dpkg -i"
step "installed"
in_root getent passwd jt808 || fail "no jt808 user"
in_root stat -c '%A %U:%G %n' /usr/bin/jt808-driver /etc/jt808-driver/config.yaml \
  /etc/jt808-driver/jt808-driver.env /var/lib/jt808-driver /lib/systemd/system/jt808-driver.service
in_root dpkg-query -W -f='conffiles:${Conffiles}\n' jt808-driver
[ "$(in_root stat -c '%U:%G %a' /var/lib/jt808-driver)" = "jt808:jt808 750" ] ||
  fail "/var/lib/jt808-driver is not jt808's alone"
[ "$(in_root stat -c '%U:%G %a' /etc/jt808-driver/jt808-driver.env)" = "root:jt808 640" ] ||
  fail "the environment file is readable by others"
for f in /etc/jt808-driver/config.yaml /etc/jt808-driver/jt808-driver.env; do
  in_root dpkg-query -W -f='${Conffiles}\n' jt808-driver | grep -q "^ $f " || fail "$f is not a conffile"
done

# ---- 3. the unit ----
unit=/lib/systemd/system/jt808-driver.service
step "systemd-analyze verify $unit"
in_root systemd-analyze verify "$unit" || fail "systemd-analyze verify"
echo "verified"

# ---- 4. the installed driver serves ----
read -r broker_port platform_port driver_port < <(python3 -c '
import socket
held = [socket.socket() for _ in range(3)]
for s in held:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in held))')
listens() { [ -n "$(ss -Hltn "sport = :$1" 2>/dev/null)" ]; }
await() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.2
  done
}
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nuser root\n' "$broker_port" > "$work/mosquitto.conf"
/usr/sbin/mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
pids+=($!)
await 10 listens "$broker_port" || fail "mosquitto did not start: $(cat "$work/mosquitto.log")"
# Line-buffered with the subscription's acknowledgement (-d): subscribed before the driver starts.
stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$broker_port" -t 'data/#' -v -d > "$work/points.txt" 2>&1 &
pids+=($!)
await 10 grep -qs SUBACK "$work/points.txt" || fail "mosquitto_sub did not subscribe: $(cat "$work/points.txt")"
"$build/bin/fake-platform" --host 127.0.0.1 --port "$platform_port" --no-control --config etc/demo-fleet.json \
  < /dev/null > "$work/platform.log" 2>&1 &
pids+=($!)
await 10 listens "$platform_port" || fail "the fake platform did not start: $(cat "$work/platform.log")"

unit_value() { sed -n "s/^$1=//p" "$root$unit" | tail -n 1; }
user=$(unit_value User)
workdir=$(unit_value WorkingDirectory)
read -r -a command <<< "$(unit_value ExecStart)"
mapfile -t environment < <(grep -E '^[A-Za-z_][A-Za-z0-9_.]*=' "$root$(unit_value EnvironmentFile)")
environment+=("DRIVERGRPC.PORT=$platform_port" "MQ.MQTT.PORT=$broker_port" "SERVER.PORT=$driver_port")
step "as $user in $workdir: ${environment[*]} ${command[*]}"
chroot --userspec="$user:$user" "$root" /bin/sh -c 'cd "$1" && shift && exec "$@"' sh "$workdir" \
  env -i PATH=/usr/bin:/bin "${environment[@]}" "${command[@]}" > "$work/driver.log" 2>&1 &
driver=$!
pids+=($driver)
driver_log() { tail -n 30 "$work/driver.log"; }
await 30 listens "$driver_port" || fail "the installed driver does not listen on $driver_port: $(driver_log)"

head -c 20000 /dev/urandom > "$work/alarm.jpg"
"$build/bin/jt808-sim" --host 127.0.0.1 --port "$driver_port" --phones 13800000001 --plates 粤A00001 \
  --interval-ms 500 --duration-s 3 --quiet --attach "$work/alarm.jpg" > "$work/sim.txt" 2>&1 ||
  fail "the simulator failed: $(cat "$work/sim.txt") $(driver_log)"
tail -n 3 "$work/sim.txt"
await 10 grep -q '^data/default/vehicles/粤A00001 {' "$work/points.txt" ||
  fail "no data point on the broker: $(driver_log)"
echo "broker: $(grep -m 1 '^data/default/vehicles/粤A00001 {' "$work/points.txt" | cut -c 1-160)..."
stored=$root/var/lib/jt808-driver/attachments/13800000001/alarm.jpg
await 10 test -f "$stored" || fail "no attachment under /var/lib/jt808-driver: $(driver_log)"
cmp "$work/alarm.jpg" "$stored" || fail "the stored attachment differs"
echo "attachment: $(in_root stat -c '%U %s bytes %n' "${stored#"$root"}")"

kill -TERM "$driver"
status=0
wait "$driver" || status=$?
[ $status = 0 ] || fail "the driver ended with status $status on SIGTERM: $(driver_log)"
echo "stopped with status 0"

# ---- 5. removal and purge ----
step "dpkg -r jt808-driver"
in_root dpkg -r jt808-driver || fail "dpkg -r"
for f in /usr/bin/jt808-driver "$unit"; do
  [ ! -e "$root$f" ] || fail "dpkg -r left $f"
done
for f in /etc/jt808-driver/config.yaml /var/lib/jt808-driver/attachments/13800000001/alarm.jpg; do
  [ -e "$root$f" ] || fail "dpkg -r removed $f, which only a purge removes"
done
step "dpkg -P jt808-driver"
in_root dpkg -P jt808-driver || fail "dpkg -P"
if in_root dpkg-query -W jt808-driver > /dev/null 2>&1; then fail "dpkg still knows jt808-driver"; fi
in_root getent passwd jt808 > /dev/null || fail "the purge removed the jt808 user"
# What the overlay holds now is what the package left behind: entries new to
# the root, changed, or removed from it (whiteouts), apart from directories
# that only hold such entries, dpkg's records and the user.
left=$(cd "$work/upper" && find . -mindepth 1 | sed 's|^\.||' | while read -r path; do
  if [ -d "$work/upper$path" ] && [ ! -L "$work/upper$path" ] && [ -d "$path" ]; then continue; fi
  case "$path" in
    /var/lib/dpkg/* | /var/log/dpkg.log | /var/log/apt/* | /var/cache/debconf/*) ;;
    /etc/passwd | /etc/group | /etc/shadow | /etc/gshadow | /etc/passwd- | /etc/group- | /etc/shadow- | /etc/gshadow-) ;;
    /etc/.pwd.lock | /var/lib/systemd/deb-systemd-helper-*) ;;
    /proc | /sys | /dev | /run | /tmp) ;;
    *) echo "$path" ;;
  esac
done)
[ -z "$left" ] || fail "the purge left: $left"
echo "purged; kept: $(in_root getent passwd jt808)"
echo "test-package: ok"
