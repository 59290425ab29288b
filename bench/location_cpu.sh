#!/usr/bin/env bash
# CPU per answered location report: mosquitto, the fake platform and the
# driver on 127.0.0.1, driven by jt808-sim --load. Prints the driver's
# user+system CPU over the reporting run divided by the answered reports.
#   bench/location_cpu.sh BUILD_DIR [vehicles] [interval-ms] [duration-s] [--perf FILE]
# Bounded: the simulator stops after duration-s, everything else is stopped
# when the script ends.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
vehicles=${2:-1000}
interval=${3:-200}
duration=${4:-20}
perf_out=""
if [ "${5:-}" = "--perf" ]; then perf_out=${6:?perf output file}; fi

work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "port $1 did not open" >&2
  return 1
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Context switches of all the process's threads (those still alive).
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n}'; }

broker=$(free_port)
printf 'listener %s 127.0.0.1\npersistence false\nallow_anonymous true\nlog_dest none\n' "$broker" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >/dev/null 2>&1 &
pids+=($!)
wait_port "$broker"

python3 - "$vehicles" >"$work/fleet.json" <<'EOF'
import json, sys
n = int(sys.argv[1])
devices = [{"id": "测A%05d" % i, "device": {"settings": {"mobileNumber": str(13900000000 + i)}}} for i in range(n)]
print(json.dumps({"id": "inst1", "name": "jt808", "driverType": "jt808", "device": {"settings": {}},
                  "tables": [{"id": "vehicles", "name": "车辆", "project": "proj",
                              "device": {"settings": {"interval": 30}}, "devices": devices}]},
                 ensure_ascii=False))
EOF

platform=$(free_port)
"$build/bin/fake-platform" --host 127.0.0.1 --port "$platform" --config "$work/fleet.json" \
  --no-control >"$work/platform.log" 2>&1 &
pids+=($!)
wait_port "$platform"

server=$(free_port)
cat >"$work/config.yaml" <<EOF
serviceId: svc1
project: proj
driver:
  id: drv1
  name: jt808
driverGrpc:
  host: 127.0.0.1
  port: $platform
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
    port: $broker
server:
  port: $server
attachments:
  dir: $work/attachments
EOF
"${DRIVER:-$build/bin/jt808-driver}" --config "$work/" >"$work/driver.log" 2>&1 &
driver=$!
pids+=($driver)
wait_port "$server"
sleep 2  # the fleet arrives from the platform

before=$(cpu_ticks "$driver")
sw_before=$(switches "$driver")
if [ -n "$perf_out" ]; then
  perf record -e cpu-clock -F 999 -g -o "$perf_out" -p "$driver" >/dev/null 2>&1 &
  pids+=($!)
fi
"$build/bin/jt808-sim" --port "$server" --fleet "$work/fleet.json" --load --no-logout \
  --interval-ms "$interval" --duration-s "$duration" --connect-spread-ms 2000 --threads 1 >"$work/sim.out" 2>&1 || true
after=$(cpu_ticks "$driver")
sw_after=$(switches "$driver")
cat "$work/sim.out"
answered=$(sed -n 's/.*reports sent=[0-9]* answered=\([0-9]*\).*/\1/p' "$work/sim.out")
hz=$(getconf CLK_TCK)
awk -v t=$((after - before)) -v hz="$hz" -v n="$answered" \
  'BEGIN { printf "driver cpu %.2f s, answered %d, cpu per report %.1f us\n", t / hz, n, t / hz / n * 1e6 }'
awk -v s=$((sw_after - sw_before)) -v n="$answered" 'BEGIN { printf "context switches per report %.2f\n", s / n }'
errors=$(grep '"level":"ERROR"' "$work/driver.log" | grep -cv '连接断开\|删除sessionID\|尚未注册' || true)
echo "driver error lines: $errors"
grep '"level":"ERROR"' "$work/driver.log" | sed 's/.*"msg":"\([^"]*\)".*/\1/' | sed 's/[0-9]\{6,\}/N/g' | sort | uniq -c | sort -rn | head -5 || true
if [ -n "$perf_out" ]; then
  kill -INT "${pids[-1]}" 2>/dev/null || true
  wait "${pids[-1]}" 2>/dev/null || true
  unset 'pids[-1]'
fi
