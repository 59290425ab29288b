#!/usr/bin/env bash
# End to end: the real binaries of a build directory (argument, default
# "build") against each other, as an operator runs them: Debian's mosquitto,
# the fake platform pushing a two-vehicle fleet, the driver, and the simulator
# speaking the 2013 header for one vehicle and the 2019 header for the other.
# For each edition it checks registration, authentication and reports (the
# simulator's summary), the reports' answers, the data point on the broker, the
# record update on the platform, one downlink command round trip, and one alarm
# attachment stored byte for byte. Then: each vehicle goes offline exactly once
# after its logout; the commands of docs/commands.md and README.md and every
# params example of docs/commands.md run as written (tests/e2e/docs_commands.py);
# SIGTERM ends the driver with status 0, and every line of its JSON log parses.
#
# Everything listens on 127.0.0.1 on ports free at run time; every process
# started here is stopped by process id on exit. One line per check ("ok ..."
# or "FAIL ..."); on a failure the driver's log tail follows and the status is 1.
# The run waits at most E2E_BUDGET_S seconds (120) in all; it takes about 25 s.
# E2E_KEEP=1 keeps the work directory.
#
# E2E_WINDOWS_DRIVER=<path of jt808-driver.exe> runs the Windows driver under
# wine instead (WINEPREFIX and WINEDEBUG are passed on), with the Linux broker,
# platform and simulator: its configuration names Windows paths (drive letter,
# backslashes), and it is stopped with SIGINT, which wine hands to the program
# as Ctrl+C (wine ends a program on SIGTERM at once, without its handler).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
bin=$build/bin
windows_driver=${E2E_WINDOWS_DRIVER:-}
wine=
stop_signal=TERM
tools=(jt808-driver fake-platform jt808-sim)
if [ -n "$windows_driver" ]; then
  [ -f "$windows_driver" ] || { echo "FAIL missing $windows_driver (scripts/build-windows.sh builds it)"; exit 2; }
  windows_driver=$(cd "$(dirname "$windows_driver")" && pwd)/$(basename "$windows_driver")
  wine=${WINE:-/usr/lib/wine/wine64}
  [ -x "$wine" ] || { echo "FAIL missing $wine (scripts/build-windows-deps.sh installs wine)"; exit 2; }
  stop_signal=INT
  tools=(fake-platform jt808-sim)
fi
for b in "${tools[@]}"; do
  [ -x "$bin/$b" ] || { echo "FAIL missing $bin/$b (build it first)"; exit 2; }
done
for b in /usr/sbin/mosquitto mosquitto_sub python3 ss; do
  command -v "$b" >/dev/null || { echo "FAIL missing $b (scripts/install-deps.sh installs it)"; exit 2; }
done
bin=$(cd "$bin" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/jt808-e2e.XXXXXX")
pids=()
sim=  # the simulator of the current vehicle while it runs
failures=0
stop_all() {
  local i
  if [ -n "$sim" ]; then pids+=("$sim"); fi
  # Newest first: the simulator and the driver go before the broker and platform.
  # Each gets 5 s to end on SIGTERM, then SIGKILL.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[$i]}" 2>/dev/null || true
    local n=0
    while kill -0 "${pids[$i]}" 2>/dev/null && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
    kill -KILL "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
  pids=()
}
cleanup() {
  trap - EXIT INT TERM
  stop_all
  if [ "${E2E_KEEP:-}" = 1 ]; then
    echo "work directory kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'echo "interrupted"; exit 130' INT TERM

ok() { echo "ok   $*"; }
bad() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
# check NAME COMMAND...: one line for the outcome of COMMAND.
check() {
  local name=$1
  shift
  if "$@"; then ok "$name"; else bad "$name"; fi
}
# The whole run stops waiting after this: a hung component fails the run, not CI.
run_deadline=$((SECONDS + ${E2E_BUDGET_S:-120}))
. tests/support/run-helpers.sh

read -r broker_port driver_port < <(free_ports 2)

# The broker.
cat > "$work/mosquitto.conf" <<EOF
listener $broker_port 127.0.0.1
allow_anonymous true
persistence false
EOF
if [ "$(id -u)" = 0 ]; then echo "user root" >> "$work/mosquitto.conf"; fi
/usr/sbin/mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
pids+=($!)
if ! await 10 listens "$broker_port"; then
  echo "FAIL mosquitto did not listen on $broker_port:"
  cat "$work/mosquitto.log"
  exit 1
fi
# Every data point, with its topic; -d shows the subscription's acknowledgement.
# Line-buffered: the acknowledgement must show before anything is published.
stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$broker_port" -i "e2e-watch-$$" -t 'data/#' -v -d > "$work/points.txt" 2>&1 &
pids+=($!)
if ! await 10 grep -qs SUBACK "$work/points.txt"; then
  echo "FAIL mosquitto_sub did not subscribe:"
  cat "$work/points.txt"
  exit 1
fi

# The platform, pushing two vehicles; its events are JSON lines in platform.log.
phones=(13800000001 13800000002)
plates=(粤A00001 粤A00002)
editions=(2013 2019)
# The third vehicle completes the demo fleet (etc/demo-fleet.json) that the
# documented commands run against.
cat > "$work/fleet.json" <<EOF
{"id":"inst1","name":"jt808","driverType":"jt808","device":{"settings":{}},
 "tables":[{"id":"vehicles","name":"车辆","project":"proj","device":{"settings":{"interval":30}},
  "devices":[{"id":"${plates[0]}","device":{"settings":{"mobileNumber":"${phones[0]}"}}},
             {"id":"${plates[1]}","device":{"settings":{"mobileNumber":"${phones[1]}"}}},
             {"id":"粤A00003","device":{"settings":{"mobileNumber":"13800000003"}}}]}]}
EOF
"$bin/fake-platform" --host 127.0.0.1 --port 0 --control-port 0 --config "$work/fleet.json" \
  < /dev/null > "$work/platform.log" 2>&1 &
pids+=($!)
has_ports() { grep -qs '"type":"listening"' "$work/platform.log" && grep -qs '"type":"control"' "$work/platform.log"; }
if ! await 10 has_ports; then
  echo "FAIL the fake platform did not start:"
  cat "$work/platform.log"
  exit 1
fi
platform_port=$(json_field "$work/platform.log" listening port)
control_port=$(json_field "$work/platform.log" control port)

# The driver, with a configuration of its own and a clean environment (its
# settings may come from variables such as SERVER.PORT).
mkdir -p "$work/driver" "$work/attachments"
attachments_dir=$work/attachments
config_dir=$work/driver/
if [ -n "$windows_driver" ]; then
  # Such as Z:\tmp\jt808-e2e.XXXX\attachments: a drive letter and backslashes.
  winepath() { WINEDEBUG=-all "$wine" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
  attachments_dir=$(winepath "$work/attachments")
  config_dir="$(winepath "$work/driver")\\"
fi
cat > "$work/driver/config.yaml" <<EOF
serviceId: e2e
project: proj
driver:
  id: drv1
  name: jt808
driverGrpc:
  host: 127.0.0.1
  port: $platform_port
  waitTime: 1s
log:
  level: 4
  format: json
  output: stdout
mq:
  type: mqtt
  timeout: 10s
  mqtt:
    host: 127.0.0.1
    port: $broker_port
server:
  port: $driver_port
attachments:
  dir: '$attachments_dir'
EOF
if [ -n "$windows_driver" ]; then
  (cd "$work/driver" && exec env -i PATH="$PATH" HOME="${HOME:-/}" ${TZ:+TZ="$TZ"} \
    WINEPREFIX="${WINEPREFIX:-${HOME:-/root}/.wine}" WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="mscoree,mshtml=" \
    "$wine" "$windows_driver" --config "$config_dir" > "$work/driver.log" 2>&1) &
else
  (cd "$work/driver" && exec env -i PATH="$PATH" HOME="${HOME:-/}" ${TZ:+TZ="$TZ"} \
    "$bin/jt808-driver" --config "$config_dir" > "$work/driver.log" 2>&1) &
fi
driver=$!
pids+=("$driver")
driver_log_tail() {
  echo "---- driver log (last 40 lines)"
  tail -n 40 "$work/driver.log"
  echo "----"
}
if ! await 30 listens "$driver_port"; then
  bad "driver listens on $driver_port"
  driver_log_tail
  exit 1
fi
# Registration needs the fleet: the start configuration must have been taken.
start_taken() {
  python3 - "$work/platform.log" <<'PY'
import json, sys
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    try:
        j = json.loads(line)
    except ValueError:
        continue
    if j.get("type") == "result" and j.get("stream") == "start":
        sys.exit(0 if j.get("message", {}).get("code") == 200 else "start refused: " + line)
sys.exit(1)
PY
}
if ! await 20 start_taken; then
  bad "driver took the start configuration"
  cat "$work/platform.log"
  driver_log_tail
  exit 1
fi
ok "driver up (terminals :$driver_port, platform :$platform_port, broker :$broker_port)"

circle='{"setType":0,"areas":[{"id":1,"property":3,"latitude":39.906123,"longitude":116.391305,"radius":500,"startTime":"000000080000","endTime":"000000200000","maxSpeed":80,"overSpeedDuration":10,"nightMaxSpeed":60,"name":"东门"}]}'

for i in 0 1; do
  phone=${phones[$i]}
  plate=${plates[$i]}
  edition=${editions[$i]}
  sim_out="$work/sim-$edition.txt"
  attachment="$work/alarm-$edition.jpg"
  # Random bytes with both frame marks in them.
  head -c 150000 /dev/urandom > "$attachment"
  printf '\x7e\x7d\x02\x7d\x01' | dd of="$attachment" bs=1 seek=1000 conv=notrunc status=none

  "$bin/jt808-sim" --host 127.0.0.1 --port "$driver_port" --phones "$phone" --plates "$plate" \
    --edition "$edition" --interval-ms 500 --duration-s 10 --quiet --attach "$attachment" \
    --attach-packet 7000 > "$sim_out" 2>&1 &
  sim=$!

  # The platform has the vehicle's record updated: registered at registration,
  # its status by the reports.
  updated() {
    PLATE=$plate PHONE=$phone python3 - "$work/platform.log" <<'EOF'
import json, os, sys
registered = status = False
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    try:
        j = json.loads(line)
    except ValueError:
        continue
    if j.get("type") != "call" or j.get("method") != "UpdateTableData":
        continue
    d = j.get("data") or {}
    if d.get("table") != "vehicles" or d.get("id") != os.environ["PLATE"]:
        continue
    fields = d.get("data") or {}
    if fields.get("device.settings.registeredVehicle") is True and \
            fields.get("device.settings.mobileNumber") == os.environ["PHONE"]:
        registered = True
    if isinstance(fields.get("device.settings.statusDetail"), dict):
        status = True
sys.exit(0 if registered and status else 1)
EOF
  }
  check "$edition record updates: UpdateTableData for $plate (registered, then statusDetail)" await 30 updated

  # One command through the platform's control port, answered by the terminal.
  control_out="$work/control-$edition.txt"
  if timeout "$(left 40)" "$bin/fake-platform" --control "127.0.0.1:$control_port" --wait-s 20 \
    command vehicles "$plate" 设置圆形区域 "$circle" > "$control_out" 2>&1; then
    ok "$edition command 设置圆形区域: the platform got code 200"
  else
    bad "$edition command 设置圆形区域: the platform got no success: $(tr '\n' ' ' < "$control_out")"
  fi

  # The simulator ends by itself after its duration and the logout.
  sim_status=0
  ended() { ! kill -0 "$sim" 2>/dev/null; }
  if await 60 ended; then
    wait "$sim" || sim_status=$?
  else
    kill -TERM "$sim" 2>/dev/null || true
    wait "$sim" || true
    sim_status=124
  fi
  sim=
  check "$edition simulator exit status 0 (was $sim_status)" test "$sim_status" = 0

  summary() { grep -q -- "$1" "$sim_out"; }
  check "$edition register + authenticate" summary "vehicles=1 connected=1 registered=1 authenticated=1 failures=0"
  reports_ok() {
    python3 - "$sim_out" <<'EOF'
import re, sys
text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
m = re.search(r"reports sent=(\d+) answered=(\d+) unanswered=(\d+)", text)
sys.exit(0 if m and int(m[1]) >= 3 and m[1] == m[2] and m[3] == "0" else 1)
EOF
  }
  check "$edition reports sent and every one answered: $(grep -o 'reports sent=[0-9]* answered=[0-9]*' "$sim_out" || echo none)" reports_ok
  check "$edition logged out" summary "logged out=1"

  # The data point on the broker: topic data/<project>/<table>/<plate>, a location in it.
  published() {
    PLATE=$plate python3 - "$work/points.txt" <<'EOF'
import json, os, sys
topic = "data/proj/vehicles/" + os.environ["PLATE"]
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    if not line.startswith(topic + " "):
        continue
    try:
        doc = json.loads(line[len(topic) + 1:])
    except ValueError:
        continue
    fields = doc.get("fields") or {}
    lat, lon = fields.get("latitude"), fields.get("longitude")
    if doc.get("id") == os.environ["PLATE"] and isinstance(lat, (int, float)) and isinstance(lon, (int, float)) \
            and 0 < lat <= 90 and 0 < lon <= 180:
        sys.exit(0)
sys.exit(1)
EOF
  }
  check "$edition data point on data/proj/vehicles/$plate with its latitude and longitude" await 10 published

  # The command as the terminal decoded it, and the answer the platform got.
  command_seen() {
    EDITION=$edition PHONE=$phone python3 - "$sim_out" "$control_out" <<'EOF'
import json, os, sys
seen = None
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    try:
        j = json.loads(line)
    except ValueError:
        continue
    if j.get("type") == "command" and j.get("name") == "设置圆形区域":
        seen = j
if seen is None:
    sys.exit("no command line from the simulator")
area = seen["params"]["areas"][0]
if seen.get("phone") != os.environ["PHONE"] or area.get("radius") != 500 or area.get("id") != 1:
    sys.exit("unexpected command: " + json.dumps(seen, ensure_ascii=False))
if abs(area.get("latitude", 0) - 39.906123) > 1e-6:
    sys.exit("latitude: " + str(area.get("latitude")))
if os.environ["EDITION"] == "2019" and area.get("name") != "东门":
    sys.exit("2019 area name: " + str(area.get("name")))
if os.environ["EDITION"] == "2013" and "name" in area:
    sys.exit("2013 area with a name")
result = None
for line in open(sys.argv[2], encoding="utf-8", errors="replace"):
    try:
        j = json.loads(line)
    except ValueError:
        continue
    if j.get("type") == "result":
        result = j.get("message")
if not isinstance(result, dict) or result.get("code") != 200 or result.get("result", {}).get("result") != 0:
    sys.exit("platform result: " + json.dumps(result, ensure_ascii=False))
if result["result"].get("serialNumber") != seen.get("serialNumber"):
    sys.exit("answered serial %s, sent %s" % (result["result"].get("serialNumber"), seen.get("serialNumber")))
EOF
  }
  check "$edition command round trip: the terminal decoded it, the platform got result 0 for its serial" command_seen

  # The alarm attachment, whole, under <attachments.dir>/<phone>/.
  stored="$work/attachments/$phone/$(basename "$attachment")"
  check "$edition attachment reported complete" summary "attachments complete=1 failed=0"
  check "$edition attachment stored whole at attachments/$phone/$(basename "$attachment")" \
    cmp -s "$attachment" "$stored"
done

# A terminal that logged out and then disconnected is offline: exactly one
# "online" 0 point per vehicle, after its "online" 1.
offline_once() {
  python3 - "$work/points.txt" "${plates[@]}" <<'EOF'
import json, sys
for plate in sys.argv[2:]:
    topic = "data/proj/vehicles/" + plate
    online = []
    for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
        if not line.startswith(topic + " "):
            continue
        try:
            fields = json.loads(line[len(topic) + 1:]).get("fields") or {}
        except ValueError:
            continue
        if "online" in fields:
            online.append(fields["online"])
    if online.count(0) != 1 or online[-1] != 0 or 1 not in online:
        sys.exit(1)
EOF
}
check "each vehicle offline exactly once after its logout and disconnection" await 10 offline_once

# The documented commands as written (docs/commands.md, README), only the
# addresses of this run in place of a ./run.sh machine's.
docs_failures=$(timeout "$(left 200)" python3 tests/e2e/docs_commands.py --bin "$bin" \
  --control-port "$control_port" --driver-port "$driver_port" --plate "${plates[0]}" \
  --log "$work/docs-commands.txt" 2>&1) && docs_status=0 || docs_status=$?
check "documented commands and params examples run as written${docs_failures:+: $docs_failures}" \
  test "$docs_status" = 0

check "driver still running" kill -0 "$driver"
# A clean stop: SIGTERM (SIGINT under wine) ends the driver with status 0 within 10 s.
kill -"$stop_signal" "$driver" 2>/dev/null || true
driver_ended() { ! kill -0 "$driver" 2>/dev/null || [ "$(ps -o stat= -p "$driver" 2>/dev/null | cut -c1)" = Z ]; }
driver_status=timeout
if await 10 driver_ended; then
  driver_status=0
  wait "$driver" || driver_status=$?
  # Reaped: its id may be reused, so the clean-up must not signal it.
  kept=()
  for p in "${pids[@]}"; do [ "$p" = "$driver" ] || kept+=("$p"); done
  pids=("${kept[@]}")
fi
check "driver stops on SIG$stop_signal with status 0 (was $driver_status)" test "$driver_status" = 0
# Every line of the driver's log (JSON) parses as a JSON record; the driver's
# own stop wrote no error: each platform stream's end is one information line.
log_clean() {
  python3 - "$work/driver.log" <<'EOF'
import json, sys
closed = 0
for n, line in enumerate(open(sys.argv[1], encoding="utf-8"), 1):
    try:
        j = json.loads(line)
    except ValueError:
        sys.exit("line %d is not JSON: %s" % (n, line))
    if not isinstance(j, dict):
        sys.exit("line %d is not a record: %s" % (n, line))
    msg = j.get("msg", "")
    if "stream关闭错误" in msg or "stream创建错误" in msg:
        sys.exit("line %d: %s" % (n, line))
    closed += msg.endswith(": stream随驱动停止关闭")
sys.exit(0 if closed == 7 else "%d streams closed by the stop" % closed)
EOF
}
if [ -z "$windows_driver" ]; then
  check "every line of the driver's JSON log parses; the stop wrote no stream error" log_clean
fi
if [ $failures -gt 0 ]; then
  driver_log_tail
  for e in "${editions[@]}"; do
    echo "---- simulator $e"
    cat "$work/sim-$e.txt"
  done
  echo "---- platform (last 20 lines)"
  tail -n 20 "$work/platform.log"
  echo "e2e: $failures check(s) failed"
  exit 1
fi
echo "e2e: all checks passed"
