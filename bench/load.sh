#!/usr/bin/env bash
# The load benchmark: the driver under simulated terminals, next to a
# reply-only floor server under the same load, on 127.0.0.1 only.
#
#   bench/load.sh [standard|idle|fleet|max] [--terminals N] [--rate R] [--duration S]
#                 [--spread-ms MS] [--sim-threads T] [--no-floor] [--profile] [--platform-tls] [--mqtt-tls]
#                 [--out DIR]
#   bench/load.sh --cluster [N] [options]    three drivers behind HAProxy (bench/load-cluster.sh --help)
#
# Scenarios (options given after one override it):
#   standard  1,000 terminals x 5 reports/s for 20 s (the default)
#   idle      19,000 terminals x one report per 30 s for 60 s: RSS per idle connection, CPU per report
#   fleet     19,000 terminals x one report per 5 s for 30 s: zero lost and p99 under 50 ms expected
#   max       1,000 terminals, the rate stepped from 0.5 to 10 reports/s each (10 s a step) until a step
#             loses a report or falls behind: the highest sustained zero-loss rate
# --rate is reports per second per terminal. --profile records the driver with
# perf during the reporting window and writes summaries by library and thread.
# --platform-tls runs the driver's link to the stand-in platform over TLS (test
# certificates from tests/support/make-test-certs.sh, a client certificate
# required). --mqtt-tls does the same for the broker link: mosquitto listens
# with TLS only (the same test certificates, a client certificate required) and
# the driver dials it with mq.mqtt.tls.* (the test CA verified, no skip). The
# two options go together or alone; without them both links are plaintext.
#
# It builds nothing. Build first, in the repository root:
#   bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
#   (or: JT808_BUILD_TARGETS="jt808-driver jt808-floor jt808-sim fake-platform" bash scripts/build.sh build)
# JT808_BIN points at another bin directory (default build/bin).
#
# It starts mosquitto (own configuration, free port), the stand-in platform
# (fake-platform, its update capacity measured first), the driver, the
# simulator and the floor, and stops every process it started on exit.
set -euo pipefail

# --cluster [N]: three drivers behind HAProxy, N terminals (bench/load-cluster.sh).
if [ "${1:-}" = --cluster ]; then shift; exec bash "$(dirname "$0")/load-cluster.sh" "$@"; fi
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${JT808_BIN:-$root/build/bin}

scenario=standard
terminals=1000
rate=5
duration=20
spread_ms=""
sim_threads=1
floor=1
profile=0
platform_tls=0
mqtt_tls=0
out=""
case "${1:-}" in
  standard | idle | fleet | max) scenario=$1; shift ;;
esac
case $scenario in
  idle) terminals=19000; rate=0.0333333; duration=60 ;;
  fleet) terminals=19000; rate=0.2; duration=30 ;;
  max) terminals=1000; duration=10 ;;
esac
while [ $# -gt 0 ]; do
  case $1 in
    --terminals) terminals=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --spread-ms) spread_ms=$2; shift 2 ;;
    --sim-threads) sim_threads=$2; shift 2 ;;
    --no-floor) floor=0; shift ;;
    --profile) profile=1; shift ;;
    --platform-tls) platform_tls=1; shift ;;
    --mqtt-tls) mqtt_tls=1; shift ;;
    --out) out=$2; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "load.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
# Bounds: one process holds at most about 19,900 connections here, and no run is endless.
if [ "$terminals" -lt 1 ] || [ "$terminals" -gt 19500 ]; then echo "load.sh: --terminals 1..19500" >&2; exit 2; fi
if [ "$duration" -lt 1 ] || [ "$duration" -gt 600 ]; then echo "load.sh: --duration 1..600" >&2; exit 2; fi
# Connections are started at 1,000 a second so the listen backlog never overflows.
[ -n "$spread_ms" ] || spread_ms=$((terminals))

for b in jt808-driver jt808-floor jt808-sim fake-platform; do
  if [ ! -x "$bin/$b" ]; then
    echo "load.sh: $bin/$b is missing; build it first:" >&2
    echo "  JT808_BUILD_TARGETS=\"jt808-driver jt808-floor jt808-sim fake-platform\" bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo" >&2
    exit 2
  fi
done
[ -x /usr/sbin/mosquitto ] || { echo "load.sh: mosquitto is missing (scripts/install-deps.sh)" >&2; exit 2; }
if [ "$profile" = 1 ] && ! command -v perf >/dev/null; then
  echo "load.sh: perf is missing (scripts/install-deps.sh installs linux-perf)" >&2
  exit 2
fi

stamp=$(date -u +%Y%m%d-%H%M%S)
[ -n "$out" ] || out="$root/bench/results/$stamp-$scenario"
mkdir -p "$out"
work=$(mktemp -d /tmp/jt808-load.XXXXXX)

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Stops one process this script started and forgets it.
stop() {
  local p=$1 keep=() q
  kill -TERM "$p" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  for q in "${pids[@]}"; do [ "$q" = "$p" ] || keep+=("$q"); done
  pids=("${keep[@]+"${keep[@]}"}")
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits until 127.0.0.1:$1 accepts, while process $2 lives, for at most $3 seconds.
wait_port() {
  local end=$((SECONDS + $3))
  while [ $SECONDS -lt "$end" ]; do
    kill -0 "$2" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# A field of the JSON line of type $2 in file $1 (python expression on `j`).
json_field() {
  python3 - "$1" "$2" "$3" <<'EOF'
import json, sys
path, kind, expr = sys.argv[1:]
for line in open(path, encoding="utf-8", errors="replace"):
    line = line.strip()
    if not line.startswith("{"):
        continue
    try:
        j = json.loads(line)
    except ValueError:
        continue
    if j.get("type") == kind:
        print(eval(expr, {}, {"j": j}))
        break
EOF
}

echo "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$root" diff --quiet 2>/dev/null || echo ' (with local changes)')"
echo "== scenario: $scenario, $terminals terminals x $rate reports/s for $duration s, connections over $spread_ms ms; results in $out"

# Test certificates for the TLS links, made fresh for this run.
if [ "$platform_tls" = 1 ] || [ "$mqtt_tls" = 1 ]; then
  bash "$root/tests/support/make-test-certs.sh" "$work/certs"
fi

# ---- mosquitto --------------------------------------------------------------
mq_port=$(free_port)
mkdir -p "$work/mosquitto"
{
  echo "listener $mq_port 127.0.0.1"
  if [ "$mqtt_tls" = 1 ]; then
    echo "cafile $work/certs/ca.pem"
    echo "certfile $work/certs/server.pem"
    echo "keyfile $work/certs/server.key"
    echo "require_certificate true"
    echo "tls_version tlsv1.2"
  fi
  echo "persistence false"
  echo "allow_anonymous true"
  echo "log_dest file $work/mosquitto/broker.log"
  echo "log_type error"
  echo "log_type warning"
  # A broker started as root would otherwise drop to a user that cannot write the log.
  [ "$(id -u)" = 0 ] && echo "user root"
} >"$work/mosquitto/mosquitto.conf"
/usr/sbin/mosquitto -c "$work/mosquitto/mosquitto.conf" >"$work/mosquitto/out.log" 2>&1 &
pids+=($!)
mq_pid=$!
wait_port "$mq_port" "$mq_pid" 10 || { echo "load.sh: mosquitto did not start" >&2; cat "$work/mosquitto/out.log" >&2; exit 1; }

# ---- the stand-in platform ---------------------------------------------------
pf_port=$(free_port)
pf_tls=() measure_tls=() driver_tls=""
if [ "$platform_tls" = 1 ]; then
  pf_tls=(--tls-cert "$work/certs/server.pem" --tls-key "$work/certs/server.key" --tls-client-ca "$work/certs/ca.pem")
  measure_tls=(--tls-ca "$work/certs/ca.pem" --tls-cert "$work/certs/client.pem" --tls-key "$work/certs/client.key")
  driver_tls="  tls:
    enable: true
    caFile: $work/certs/ca.pem
    certFile: $work/certs/client.pem
    keyFile: $work/certs/client.key"
fi
echo "== platform link: $([ "$platform_tls" = 1 ] && echo "TLS (client certificate required)" || echo plaintext);" \
  "broker link: $([ "$mqtt_tls" = 1 ] && echo "MQTT over TLS (client certificate required)" || echo "plaintext MQTT")"
"$bin/fake-platform" --port "$pf_port" --no-control --quiet-calls --fleet "$terminals" \
  --fleet-phone-base 13900000000 --fleet-plate-prefix 测A "${pf_tls[@]+"${pf_tls[@]}"}" </dev/null >"$work/platform.log" 2>&1 &
pids+=($!)
pf_pid=$!
wait_port "$pf_port" "$pf_pid" 10 || { echo "load.sh: fake-platform did not start" >&2; cat "$work/platform.log" >&2; exit 1; }
"$bin/fake-platform" --measure-updates "127.0.0.1:$pf_port" --clients 16 --seconds 3 "${measure_tls[@]+"${measure_tls[@]}"}" \
  >"$work/capacity.log" 2>&1 || true
capacity=$(json_field "$work/capacity.log" capacity 'j["updatesPerSecond"]')
echo "== stand-in platform alone: ${capacity:-?} record updates/s (16 callers, 3 s, its own client on the same cores)"

# ---- one load run --------------------------------------------------------------
# run_load NAME PORT PID RATE: runs the simulator against PORT, watching PID;
# leaves its summary in $work/NAME.sim and prints one line.
run_load() {
  local name=$1 port=$2 pid=$3 r=$4 sim_pid perf_pid=""
  "$bin/jt808-sim" --load --port "$port" --vehicles "$terminals" --phone-base 13900000000 --plate-prefix 测A \
    --rate "$r" --duration-s "$duration" --connect-spread-ms "$spread_ms" --settle-ms 3000 \
    --reply-timeout-ms 10000 --active-safety 0 --threads "$sim_threads" --watch-pid "$pid" \
    >"$work/$name.sim" 2>&1 &
  sim_pid=$!
  pids+=("$sim_pid")
  if [ "$profile" = 1 ] && [ "$name" = driver ]; then
    while kill -0 "$sim_pid" 2>/dev/null && ! grep -qs '"type":"reporting"' "$work/$name.sim"; do sleep 0.1; done
    perf record -g -F 499 -p "$pid" -o "$out/perf.data" >"$work/perf.log" 2>&1 &
    perf_pid=$!
    pids+=("$perf_pid")
    while kill -0 "$sim_pid" 2>/dev/null && ! grep -qs '"type":"reported"' "$work/$name.sim"; do sleep 0.1; done
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
  fi
  wait "$sim_pid" || true
  local keep=() q
  for q in "${pids[@]}"; do [ "$q" = "$sim_pid" ] || [ "$q" = "$perf_pid" ] || keep+=("$q"); done
  pids=("${keep[@]+"${keep[@]}"}")
  cp "$work/$name.sim" "$out/$name.sim.txt"
  python3 - "$work/$name.sim" "$name" "$terminals" "$r" <<'EOF' | tee -a "$out/report.txt"
import json, sys
path, name, n, rate = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
s = None
for line in open(path):
    if line.startswith('{"type":"summary"'):
        s = json.loads(line)
if s is None:
    print(f"{name}: no summary from the simulator")
    sys.exit(0)
cpu = s["watchedReported"]["cpuMs"] - s["watchedReporting"]["cpuMs"]
us = cpu * 1000 / s["answered"] if s["answered"] else float("nan")
rss = (s["watchedReporting"]["rssKiB"] - s["watchedBefore"]["rssKiB"]) / n
rss_end = (s["watchedReported"]["rssKiB"] - s["watchedBefore"]["rssKiB"]) / n
offered = n * rate
print(f"{name}: terminals={s['terminals']} authenticated={s['authenticated']} failures={s['failures']} "
      f"sent={s['sent']} answered={s['answered']} lost={s['lost']} "
      f"p50={s['p50Ms']:.2f}ms p99={s['p99Ms']:.2f}ms max={s['maxMs']:.2f}ms "
      f"achieved={s['reportsPerSecond']:.0f}/s of {offered:.0f}/s offered "
      f"cpu={cpu:.0f}ms -> {us:.1f} us/report rss={s['watchedBefore']['rssKiB']}->{s['watchedReporting']['rssKiB']}KiB "
      f"-> {rss:.2f} KiB/connection authenticated, {rss_end:.2f} at the end")
print("RESULT " + json.dumps({"name": name, "rate": rate, "usPerReport": round(us, 2),
      "kibPerConnection": round(rss, 3), "kibPerConnectionEnd": round(rss_end, 3), "offered": offered, **{k: s[k] for k in
      ("terminals", "authenticated", "failures", "sent", "answered", "lost", "p50Ms", "p99Ms", "maxMs",
       "reportsPerSecond")}}))
EOF
}

# A field of the RESULT line of run NAME at RATE.
result() {
  python3 - "$out/report.txt" "$1" "$2" "$3" <<'EOF'
import json, sys
path, name, rate, key = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
v = ""
for line in open(path):
    if line.startswith("RESULT "):
        j = json.loads(line[7:])
        if j["name"] == name and abs(j["rate"] - rate) < 1e-9:
            v = j[key]
print(v)
EOF
}

# ---- the driver ----------------------------------------------------------------
drv_port=$(free_port)
mqtt_tls_conf=""
if [ "$mqtt_tls" = 1 ]; then
  mqtt_tls_conf="    tls:
      enable: true
      caFile: $work/certs/ca.pem
      certFile: $work/certs/client.pem
      keyFile: $work/certs/client.key"
fi
mkdir -p "$work/driver"
cat >"$work/driver/config.yaml" <<EOF
serviceId: svc1
project: proj
driver:
  id: drv1
  name: jt808
driverGrpc:
  host: 127.0.0.1
  port: $pf_port
  waitTime: 1s
$driver_tls
log:
  level: 4
  format: json
  output: stdout
mq:
  type: mqtt
  timeout: 10s
  mqtt:
    host: 127.0.0.1
    port: $mq_port
$mqtt_tls_conf
server:
  port: $drv_port
attachments:
  dir: $work/driver/attachments
EOF
"$bin/jt808-driver" --config "$work/driver/" >"$work/driver.log" 2>&1 &
drv_pid=$!
pids+=("$drv_pid")
wait_port "$drv_port" "$drv_pid" 30 || { echo "load.sh: the driver did not open its port" >&2; tail -20 "$work/driver.log" >&2; exit 1; }
# The fleet arrives with the start configuration: give it a moment after the port opens.
sleep 2
echo "> $(cat /proc/loadavg | cut -d' ' -f1-3) load before the driver runs"

rates=("$rate")
if [ "$scenario" = max ]; then rates=(0.5 1 1.5 2 3 4 5 6 8 10); fi
best=""
ran=()
for r in "${rates[@]}"; do
  run_load driver "$drv_port" "$drv_pid" "$r"
  ran+=("$r")
  if [ "$scenario" = max ]; then
    lost=$(result driver "$r" lost)
    achieved=$(result driver "$r" reportsPerSecond)
    offered=$(result driver "$r" offered)
    if [ "$lost" = 0 ] && python3 -c "import sys; sys.exit(0 if float('$achieved') >= 0.95 * float('$offered') else 1)"; then
      best=$achieved
    else
      echo "step at $r reports/s per terminal lost reports or fell behind: stop" | tee -a "$out/report.txt"
      break
    fi
  fi
done
# Closing connections logs errors by design; any other error line is worth a look.
echo "driver error lines other than closed connections: $(grep '"level":"ERROR"' "$work/driver.log" |
  grep -v -e '连接断开' -e '尚未注册或鉴权' -e '删除sessionID' -c || true)" | tee -a "$out/report.txt"
cp "$work/driver.log" "$out/driver.log" 2>/dev/null || true
stop "$drv_pid"

if [ "$profile" = 1 ] && [ -f "$out/perf.data" ]; then
  for key in dso comm pid; do
    perf report -i "$out/perf.data" --no-children --sort "$key" --stdio -g none 2>/dev/null | grep '%' |
      head -40 >"$out/profile-by-$key.txt" || true
  done
  perf report -i "$out/perf.data" --no-children --sort dso,sym --stdio -g none 2>/dev/null | grep '%' |
    head -80 >"$out/profile-by-symbol.txt" || true
  # Folded stacks (one line per distinct stack, with its sample count), heaviest first.
  perf script -i "$out/perf.data" 2>/dev/null | python3 -c '
import collections, re, sys
stacks = collections.Counter(); frames = []; comm = ""
def flush():
    if comm or frames:
        stacks[";".join([comm] + frames[::-1])] += 1
for line in sys.stdin:
    line = line.rstrip("\n")
    if not line:
        flush(); frames = []; comm = ""
    elif not line.startswith(("\t", " ")):
        comm = line.split()[0]
    else:
        parts = line.strip().split(None, 1)
        frames.append(re.sub(r"\+0x[0-9a-f]+$", "", parts[1].split(" (")[0] if len(parts) > 1 else parts[0]))
flush()
for s, c in stacks.most_common():
    print(s, c)
' >"$out/profile.folded" || true
  echo "== profile (perf, cpu-clock sampling at 499 Hz during the reporting window; figures of this run include perf's cost)"
  echo "-- by library (dso):"; head -12 "$out/profile-by-dso.txt"
  echo "-- by thread name (comm):"; head -8 "$out/profile-by-comm.txt"
  echo "-- by thread (pid:comm):"; head -10 "$out/profile-by-pid.txt"
  echo "   (full: $out/profile-by-*.txt, folded stacks: $out/profile.folded)"
fi

# ---- the floor -------------------------------------------------------------------
if [ "$floor" = 1 ]; then
  fl_port=$(free_port)
  "$bin/jt808-floor" --port "$fl_port" --threads "$(nproc)" >"$work/floor.log" 2>&1 &
  fl_pid=$!
  pids+=("$fl_pid")
  wait_port "$fl_port" "$fl_pid" 10 || { echo "load.sh: jt808-floor did not start" >&2; exit 1; }
  profile_saved=$profile
  profile=0
  for r in "${ran[@]}"; do run_load floor "$fl_port" "$fl_pid" "$r"; done
  profile=$profile_saved
  stop "$fl_pid"
  r=${ran[0]}
  d=$(result driver "$r" usPerReport)
  f=$(result floor "$r" usPerReport)
  dk=$(result driver "$r" kibPerConnection)
  fk=$(result floor "$r" kibPerConnection)
  python3 - "$d" "$f" "$dk" "$fk" <<'EOF' | tee -a "$out/report.txt"
import sys
d, f, dk, fk = (float(x) if x else float("nan") for x in sys.argv[1:])
print(f"ratio driver/floor: CPU per answered report {d:.1f}/{f:.1f} us = {d / f:.2f}x; "
      f"RSS per connection {dk:.2f}/{fk:.2f} KiB")
EOF
fi
if [ "$scenario" = max ]; then
  echo "highest sustained zero-loss rate (driver): ${best:-none} reports/s" | tee -a "$out/report.txt"
fi
echo "== report: $out/report.txt"
