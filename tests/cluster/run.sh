#!/usr/bin/env bash
# Three drivers behind HAProxy acting as one: the real binaries of a build
# directory (argument, default "build") with Debian's haproxy (TCP mode,
# round robin, a health check on each driver's /ready) and mosquitto, one
# stand-in platform serving all three instances (each with its own serviceId,
# streams and ports) and a few hundred simulated terminals connecting through
# the balancer.
#
#   1. Commands sent to a random instance for random vehicles: every one is
#      answered by that vehicle's terminal, whichever instance holds it (per
#      instance: sent / answered by the right terminal / refused).
#   2. One instance is killed (SIGKILL): its terminals reconnect through
#      HAProxy to the others, and commands for them, sent to the survivors,
#      are answered again within 15 s (the recovery time is printed).
#   3. On the broker: no report published twice; the dead instance's vehicles
#      that came back elsewhere are online, those that did not (a group of
#      terminals that do not reconnect) are offline (the last online point of
#      each vehicle).
#
# CLUSTER_TEST_GROUP=off starts the drivers without a group (cluster.name
# unset): phase 1 then shows about a third answered and the rest refused, and
# the run fails; it shows the test catches drivers that do not act as one.
#
# Everything listens on 127.0.0.1 on ports free at run time; every process
# started here is stopped by process id on exit. The run waits at most
# CLUSTER_BUDGET_S seconds (100) in all; it takes about 45 s.
# CLUSTER_KEEP=1 keeps the work directory.
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
bin=$build/bin
group=${CLUSTER_TEST_GROUP:-on}
for b in jt808-driver fake-platform jt808-sim; do
  [ -x "$bin/$b" ] || { echo "FAIL missing $bin/$b (build it first)"; exit 2; }
done
for b in /usr/sbin/mosquitto /usr/sbin/haproxy mosquitto_sub python3 ss; do
  command -v "$b" >/dev/null || { echo "FAIL missing $b (scripts/install-deps.sh installs it)"; exit 2; }
done
bin=$(cd "$bin" && pwd)
check_py=$PWD/tests/cluster/check.py

# The fleet: the last `steady` vehicles do not reconnect after a drop.
vehicles=${CLUSTER_VEHICLES:-300}
steady=30
instances=(jt808-a jt808-b jt808-c)
victim=jt808-b

work=$(mktemp -d "${TMPDIR:-/tmp}/jt808-cluster.XXXXXX")
# The group's shared secret, new for each run; it must never show in a log.
secret=$(python3 -c 'import secrets; print(secrets.token_hex(32))')
pids=()
failures=0
stop_all() {
  local i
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
  if [ "${CLUSTER_KEEP:-}" = 1 ]; then echo "work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'echo "interrupted"; exit 130' INT TERM
# forget PID: a process that ended (and was reaped) is not signalled again.
forget() {
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}

ok() { echo "ok   $*"; }
bad() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
run_deadline=$((SECONDS + ${CLUSTER_BUDGET_S:-100}))
. tests/support/run-helpers.sh
elapsed() { python3 -c "import time; print('%.1f' % (time.time() - $1))"; }

read -r broker_port lb_port d0 d1 d2 p0 p1 p2 < <(free_ports 8)
driver_ports=("$d0" "$d1" "$d2")
pprof_ports=("$p0" "$p1" "$p2")
t_start=$(date +%s.%N)

# ---- broker, and a subscriber recording every data point -----------------------
cat >"$work/mosquitto.conf" <<EOF
listener $broker_port 127.0.0.1
allow_anonymous true
persistence false
EOF
if [ "$(id -u)" = 0 ]; then echo "user root" >>"$work/mosquitto.conf"; fi
/usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)
await 10 listens "$broker_port" || { echo "FAIL mosquitto did not listen"; cat "$work/mosquitto.log"; exit 1; }
stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$broker_port" -i "cluster-watch-$$" -t 'data/#' -v -d \
  >"$work/points.txt" 2>&1 &
pids+=($!)
await 10 grep -qs SUBACK "$work/points.txt" || { echo "FAIL mosquitto_sub did not subscribe"; exit 1; }

# ---- the stand-in platform, serving all three instances ------------------------
python3 "$check_py" fleet --count "$vehicles" --steady "$steady" --out "$work"
"$bin/fake-platform" --host 127.0.0.1 --port 0 --control-port 0 --wait-s 12 --quiet-calls \
  --config "$work/fleet.json" </dev/null >"$work/platform.log" 2>&1 &
pids+=($!)
has_ports() { grep -qs '"type":"listening"' "$work/platform.log" && grep -qs '"type":"control"' "$work/platform.log"; }
await 10 has_ports || { echo "FAIL the fake platform did not start"; cat "$work/platform.log"; exit 1; }
platform_port=$(json_field "$work/platform.log" listening port)
control_port=$(json_field "$work/platform.log" control port)

# ---- three drivers ----------------------------------------------------------------
driver_pids=()
for i in 0 1 2; do
  name=${instances[$i]}
  mkdir -p "$work/$name"
  cluster=""
  if [ "$group" != off ]; then
    cluster="cluster:
  name: cluster-test
  secret: $secret"
  fi
  cat >"$work/$name/config.yaml" <<EOF
serviceId: $name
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
  port: ${driver_ports[$i]}
pprof:
  enable: true
  host: 127.0.0.1
  port: ${pprof_ports[$i]}
attachments:
  dir: $work/$name/attachments
$cluster
EOF
  (cd "$work/$name" && exec env -i PATH="$PATH" HOME="${HOME:-/}" ${TZ:+TZ="$TZ"} \
    "$bin/jt808-driver" --config "$work/$name/" >"$work/$name/driver.log" 2>&1) &
  driver_pids+=($!)
  pids+=($!)
done
ready() { python3 "$check_py" ready --port "$1"; }
for i in 0 1 2; do
  if ! await 30 ready "${pprof_ports[$i]}"; then
    bad "${instances[$i]} ready (/ready 200)"
    tail -n 20 "$work/${instances[$i]}/driver.log"
    exit 1
  fi
done
ok "three drivers ready (group ${group}; terminals :$d0 :$d1 :$d2, /ready :$p0 :$p1 :$p2)"

# ---- HAProxy ---------------------------------------------------------------------
cat >"$work/haproxy.cfg" <<EOF
global
  maxconn 4000
defaults
  mode tcp
  timeout connect 2s
  timeout client 10m
  timeout server 10m
  retries 3
  option redispatch
frontend terminals
  bind 127.0.0.1:$lb_port
  default_backend drivers
backend drivers
  balance roundrobin
  option httpchk GET /ready
  http-check expect status 200
  default-server inter 500ms fall 2 rise 2
  server ${instances[0]} 127.0.0.1:$d0 check port $p0
  server ${instances[1]} 127.0.0.1:$d1 check port $p1
  server ${instances[2]} 127.0.0.1:$d2 check port $p2
EOF
/usr/sbin/haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
pids+=($!)
await 10 listens "$lb_port" || { echo "FAIL haproxy did not listen"; cat "$work/haproxy.log"; exit 1; }
ok "haproxy :$lb_port in front of the three (round robin, /ready checked every 0.5 s)"

# ---- terminals, through the balancer ------------------------------------------------
"$bin/jt808-sim" --host 127.0.0.1 --port "$lb_port" --fleet "$work/reconnecting.json" --reconnect \
  --reconnect-delay-ms 300 --interval-ms 2000 --duration-s 90 --no-logout --quiet --connect-spread-ms 1500 \
  --reply-timeout-ms 5000 >"$work/sim-reconnecting.txt" 2>&1 &
sim_r=$!
pids+=($sim_r)
"$bin/jt808-sim" --host 127.0.0.1 --port "$lb_port" --fleet "$work/steady.json" --edition 2019 \
  --interval-ms 2000 --duration-s 90 --no-logout --quiet --connect-spread-ms 1500 \
  >"$work/sim-steady.txt" 2>&1 &
pids+=($!)
sims=("$work/sim-reconnecting.txt" "$work/sim-steady.txt")
pprof_list="${instances[0]}=$p0,${instances[1]}=$p1,${instances[2]}=$p2"
all_in() { python3 "$check_py" holders --pprof "$pprof_list" --at-least "$vehicles"; }
if await 30 all_in; then
  ok "$vehicles terminals authenticated through haproxy"
else
  bad "$vehicles terminals authenticated through haproxy"
fi
python3 "$check_py" holders --pprof "$pprof_list" >"$work/holders-before.json"
echo "     held: $(python3 -c 'import json,sys; print(", ".join("%s %d" % (k, len(v)) for k, v in json.load(open(sys.argv[1])).items()))' "$work/holders-before.json")"

# ---- 1. commands to random instances for random vehicles -------------------------------
echo "-- commands to a random instance for random vehicles"
if timeout "$(left 60)" python3 "$check_py" commands --control "$control_port" --fleet "$work/fleet.json" \
  --sim-out "${sims[@]}" --instances "$(IFS=,; echo "${instances[*]}")" --plates "$work/reconnecting.json" \
  --count 150 --first-id 1; then
  ok "every command answered by the vehicle's terminal, whichever instance got it"
else
  bad "every command answered by the vehicle's terminal, whichever instance got it"
fi

# ---- 2. one instance killed --------------------------------------------------------
victim_index=1
victim_pid=${driver_pids[$victim_index]}
read -r moved stayed < <(python3 - "$work/holders-before.json" "$victim" "$work/reconnecting.json" <<'EOF'
import json, sys
held = json.load(open(sys.argv[1]))[sys.argv[2]]
reconnecting = {v["plate"] for v in json.load(open(sys.argv[3]))}
print(json.dumps([p for p in held if p in reconnecting], separators=(",", ":")),
      json.dumps([p for p in held if p not in reconnecting], separators=(",", ":")))
EOF
)
echo "-- SIGKILL $victim (pid $victim_pid): $(python3 -c 'import json,sys; print(len(json.loads(sys.argv[1])))' "$moved") reconnecting and $(python3 -c 'import json,sys; print(len(json.loads(sys.argv[1])))' "$stayed") steady terminals on it"
t_kill=$(date +%s.%N)
kill -KILL "$victim_pid"
wait "$victim_pid" 2>/dev/null || true
forget "$victim_pid"
survivors="${instances[0]},${instances[2]}"
if timeout "$(left 40)" python3 "$check_py" recover --control "$control_port" --fleet "$work/fleet.json" \
  --sim-out "${sims[@]}" --instances "$survivors" --plates-json "$moved" --since "$t_kill" --limit 15 \
  --first-id 100000 --wait 5; then
  ok "the dead instance's vehicles answer commands again within 15 s"
else
  bad "the dead instance's vehicles answer commands again within 15 s"
fi
echo "     reconnections: $(grep -c '"type":"reconnected"' "$work/sim-reconnecting.txt" || true)"
if timeout "$(left 60)" python3 "$check_py" commands --control "$control_port" --fleet "$work/fleet.json" \
  --sim-out "${sims[@]}" --instances "$survivors" --plates "$work/reconnecting.json" \
  --count 60 --first-id 200000 --seed 809; then
  ok "after the kill: commands to the survivors for random vehicles all answered by the right terminal"
else
  bad "after the kill: commands to the survivors for random vehicles all answered by the right terminal"
fi

# ---- 3. the broker's view ----------------------------------------------------------
# The steady terminals of the dead instance stay away: the group marks them
# offline once its grace for reconnects has passed (10 s after the kill).
states_ok() {
  python3 "$check_py" points --points "$work/points.txt" --online "$moved" --offline "$stayed" >"$work/points-check.txt"
}
echo "-- on the broker"
if await 25 states_ok; then st=0; else st=1; fi
cat "$work/points-check.txt"
echo "     $(elapsed "$t_kill") s after the kill"
if [ $st = 0 ]; then
  ok "no report published twice; the dead instance's vehicles online where they came back, offline where not"
else
  bad "no report published twice; the dead instance's vehicles online where they came back, offline where not"
fi
for i in 0 2; do
  kill -0 "${driver_pids[$i]}" 2>/dev/null || bad "${instances[$i]} still running"
done

for i in 0 1 2; do
  if grep -qF "$secret" "$work/${instances[$i]}/driver.log"; then
    bad "${instances[$i]} log free of the group's secret"
  fi
done

echo "cluster: $(elapsed "$t_start") s"
if [ $failures -gt 0 ]; then
  for i in 0 1 2; do
    echo "---- ${instances[$i]} log: error lines (distinct messages, the last 8)"
    python3 - "$work/${instances[$i]}/driver.log" <<'EOF'
import json, sys
seen = []
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    try:
        j = json.loads(line)
    except ValueError:
        continue
    if j.get("level") == "ERROR":
        text = j.get("msg", "") + (" | " + j["detail"] if j.get("detail") else "")
        if text not in seen:
            seen.append(text)
for text in seen[-8:]:
    print(text[:300])
EOF
  done
  echo "---- haproxy"
  tail -n 10 "$work/haproxy.log"
  echo "cluster: $failures check(s) failed"
  exit 1
fi
echo "cluster: all checks passed"
