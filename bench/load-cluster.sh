#!/usr/bin/env bash
# Load of several drivers behind HAProxy: three driver instances in one group,
# HAProxy in TCP mode in front of them, and many simulated terminals, each
# registered, authenticated and reporting once per interval, on 127.0.0.1 only.
#
#   bench/load-cluster.sh [TERMINALS] [--terminals N] [--interval S] [--duration S]
#                         [--haproxy-procs P] [--sim-procs Q] [--spread-s S] [--no-group] [--out DIR]
#   bench/load.sh --cluster [TERMINALS] [options]      (the same)
#
# Defaults: 50,000 terminals, one report each per 30 s, a 60 s window (two
# reports per terminal), connections started over 50 s (1,000 a second).
# Measures: reports lost (no answer within 10 s; must be 0), latency from the
# report to its data point as a subscriber of the broker receives it (p50,
# p99, max), CPU per report of the drivers and of HAProxy over the window, and
# RSS per connection of each process.
#
# Descriptors: every process here is held to this shell's limit (20,000 on the
# machine it was written on, which cannot raise it). A driver holds one per
# terminal, so three hold up to about 57,000 terminals; HAProxy holds two per
# proxied connection, so it runs as several processes that bind the same
# address (SO_REUSEPORT: the kernel spreads the connections over them), each
# with maxconn under half the limit; the simulator runs as several processes,
# each from its own loopback source address so that its ports do not run out.
# A real host sets the limits instead (see docs/performance.md).
#
# It builds nothing: JT808_BUILD_TARGETS="jt808-driver jt808-sim fake-platform" bash scripts/build.sh build
# JT808_BIN points at another bin directory (default build/bin).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${JT808_BIN:-$root/build/bin}

terminals=50000
interval=30
duration=60
haproxy_procs=""
sim_procs=""
spread_s=""
group=1
out=""
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then terminals=$1; shift; fi
while [ $# -gt 0 ]; do
  case $1 in
    --terminals) terminals=$2; shift 2 ;;
    --interval) interval=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --haproxy-procs) haproxy_procs=$2; shift 2 ;;
    --sim-procs) sim_procs=$2; shift 2 ;;
    --spread-s) spread_s=$2; shift 2 ;;
    --no-group) group=0; shift ;;
    --out) out=$2; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "load-cluster.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
limit=$(ulimit -n)
# Bounds: what three drivers can hold under the limit, and no endless run.
max_terminals=$((3 * (limit - 300)))
if [ "$terminals" -lt 3 ] || [ "$terminals" -gt "$max_terminals" ] || [ "$terminals" -gt 99999 ]; then
  echo "load-cluster.sh: --terminals 3..$max_terminals (three drivers under a descriptor limit of $limit)" >&2
  exit 2
fi
if [ "$duration" -lt 1 ] || [ "$duration" -gt 600 ]; then echo "load-cluster.sh: --duration 1..600" >&2; exit 2; fi
if [ "$interval" -lt 1 ] || [ "$interval" -gt 300 ]; then echo "load-cluster.sh: --interval 1..300" >&2; exit 2; fi
# HAProxy: two descriptors per connection, maxconn at 45 % of the limit, and
# room for the kernel's uneven spread over the processes.
per_haproxy=$((limit * 45 / 100))
[ -n "$haproxy_procs" ] || haproxy_procs=$(((terminals * 13 / 10 + per_haproxy - 1) / per_haproxy))
[ "$haproxy_procs" -ge 1 ] || haproxy_procs=1
# The simulator: half the limit per process.
[ -n "$sim_procs" ] || sim_procs=$(((terminals + limit / 2 - 1) / (limit / 2)))
[ "$sim_procs" -ge 1 ] || sim_procs=1
[ -n "$spread_s" ] || spread_s=$(((terminals + 999) / 1000))

for b in jt808-driver jt808-sim fake-platform; do
  if [ ! -x "$bin/$b" ]; then
    echo "load-cluster.sh: $bin/$b is missing; build it first:" >&2
    echo "  JT808_BUILD_TARGETS=\"jt808-driver jt808-sim fake-platform\" bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo" >&2
    exit 2
  fi
done
for b in /usr/sbin/mosquitto /usr/sbin/haproxy mosquitto_sub python3; do
  command -v "$b" >/dev/null || { echo "load-cluster.sh: $b is missing (scripts/install-deps.sh)" >&2; exit 2; }
done

stamp=$(date -u +%Y%m%d-%H%M%S)
[ -n "$out" ] || out="$root/bench/results/$stamp-cluster-$terminals"
mkdir -p "$out"
work=$(mktemp -d /tmp/jt808-load-cluster.XXXXXX)
# The group's shared secret, new for each run.
secret=$(python3 -c 'import secrets; print(secrets.token_hex(32))')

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

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  local end=$((SECONDS + $3))
  while [ $SECONDS -lt "$end" ]; do
    kill -0 "$2" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}
# "cpu_ms rss_kib fds" of a process.
sample() {
  python3 - "$1" <<'EOF'
import os, sys
pid = sys.argv[1]
try:
    stat = open("/proc/%s/stat" % pid).read()
    f = stat[stat.rfind(")") + 2:].split()
    cpu = (int(f[11]) + int(f[12])) * 1000 / os.sysconf("SC_CLK_TCK")
    rss = 0
    for line in open("/proc/%s/status" % pid):
        if line.startswith("VmRSS:"):
            rss = int(line.split()[1])
    fds = len(os.listdir("/proc/%s/fd" % pid))
    print("%.0f %d %d" % (cpu, rss, fds))
except OSError:
    print("0 0 0")
EOF
}
# sample_all NAME: one line per watched process into $work/sample-NAME.
sample_all() {
  local p
  : >"$work/sample-$1"
  for p in "${watched[@]}"; do echo "$p $(sample "${p#*=}")" >>"$work/sample-$1"; done
}

echo "== machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load $(cut -d' ' -f1-3 /proc/loadavg), descriptor limit $limit" | tee "$out/report.txt"
echo "== commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$root" diff --quiet 2>/dev/null || echo ' (with local changes)')" | tee -a "$out/report.txt"
echo "== $terminals terminals x one report per $interval s for $duration s, through $haproxy_procs haproxy process(es) to 3 drivers$([ $group = 1 ] && echo ' in one group' || echo ' (no group)'); $sim_procs simulator process(es); connections over $spread_s s" | tee -a "$out/report.txt"

# ---- broker, with a subscriber stamping each data point's arrival -------------------
mq_port=$(free_port)
{
  echo "listener $mq_port 127.0.0.1"
  echo "persistence false"
  echo "allow_anonymous true"
  echo "max_queued_messages 1000000"
  # The subscriber is the latency's instrument: points go to it at once,
  # not held back by Nagle's algorithm waiting for its acknowledgements.
  echo "set_tcp_nodelay true"
  [ "$(id -u)" = 0 ] && echo "user root"
} >"$work/mosquitto.conf"
/usr/sbin/mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)
wait_port "$mq_port" "$!" 10 || { echo "load-cluster.sh: mosquitto did not start" >&2; exit 1; }
# %U: the Unix time of arrival (nanoseconds); the payload carries the vehicle's mileage.
stdbuf -oL mosquitto_sub -h 127.0.0.1 -p "$mq_port" -i "load-watch-$$" --nodelay -t 'data/#' -F '%U %t %p' \
  >"$work/points.txt" 2>"$work/sub.log" &
pids+=($!)

# ---- the stand-in platform: one for the three instances ------------------------------
pf_port=$(free_port)
"$bin/fake-platform" --port "$pf_port" --no-control --quiet-calls --fleet "$terminals" \
  --fleet-phone-base 13900000000 --fleet-plate-prefix 测A </dev/null >"$work/platform.log" 2>&1 &
pids+=($!)
wait_port "$pf_port" "$!" 10 || { echo "load-cluster.sh: fake-platform did not start" >&2; exit 1; }

# ---- three drivers ----------------------------------------------------------------------
names=(jt808-a jt808-b jt808-c)
drv_ports=() pprof_ports=() drv_pids=()
for i in 0 1 2; do
  name=${names[$i]}
  drv_ports+=("$(free_port)")
  pprof_ports+=("$(free_port)")
  mkdir -p "$work/$name"
  cluster=""
  [ $group = 1 ] && cluster="cluster:
  name: load
  secret: $secret"
  cat >"$work/$name/config.yaml" <<EOF
serviceId: $name
project: proj
driver:
  id: drv1
  name: jt808
driverGrpc:
  host: 127.0.0.1
  port: $pf_port
  waitTime: 1s
log:
  level: 3
  format: json
  output: stdout
mq:
  type: mqtt
  timeout: 10s
  mqtt:
    host: 127.0.0.1
    port: $mq_port
server:
  port: ${drv_ports[$i]}
pprof:
  enable: true
  host: 127.0.0.1
  port: ${pprof_ports[$i]}
attachments:
  dir: $work/$name/attachments
$cluster
EOF
  "$bin/jt808-driver" --config "$work/$name/" >"$work/$name/driver.log" 2>&1 &
  drv_pids+=($!)
  pids+=($!)
done
for i in 0 1 2; do
  end=$((SECONDS + 60))
  until python3 "$root/tests/cluster/check.py" ready --port "${pprof_ports[$i]}"; do
    if [ $SECONDS -ge $end ] || ! kill -0 "${drv_pids[$i]}" 2>/dev/null; then
      echo "load-cluster.sh: ${names[$i]} not ready" >&2
      tail -5 "$work/${names[$i]}/driver.log" >&2
      exit 1
    fi
    sleep 0.2
  done
done

# ---- HAProxy: several processes on one address (SO_REUSEPORT) -----------------------
lb_port=$(free_port)
maxconn=$per_haproxy
cat >"$work/haproxy.cfg" <<EOF
global
  maxconn $maxconn
defaults
  mode tcp
  timeout connect 5s
  timeout client 10m
  timeout server 10m
  retries 3
  option redispatch
frontend terminals
  bind 127.0.0.1:$lb_port
  backlog 4096
  default_backend drivers
backend drivers
  balance roundrobin
  option httpchk GET /ready
  http-check expect status 200
  default-server inter 2s fall 3 rise 2
  server ${names[0]} 127.0.0.1:${drv_ports[0]} check port ${pprof_ports[0]}
  server ${names[1]} 127.0.0.1:${drv_ports[1]} check port ${pprof_ports[1]}
  server ${names[2]} 127.0.0.1:${drv_ports[2]} check port ${pprof_ports[2]}
EOF
hap_pids=()
for ((h = 0; h < haproxy_procs; h++)); do
  /usr/sbin/haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy-$h.log" 2>&1 &
  hap_pids+=($!)
  pids+=($!)
done
sleep 1
for p in "${hap_pids[@]}"; do
  kill -0 "$p" 2>/dev/null || { echo "load-cluster.sh: haproxy did not start" >&2; cat "$work"/haproxy-*.log >&2; exit 1; }
done
wait_port "$lb_port" "${hap_pids[0]}" 10 || { echo "load-cluster.sh: haproxy does not listen" >&2; exit 1; }

watched=()
for i in 0 1 2; do watched+=("${names[$i]}=${drv_pids[$i]}"); done
for ((h = 0; h < haproxy_procs; h++)); do watched+=("haproxy-$h=${hap_pids[$h]}"); done
sample_all before

# ---- the terminals: several simulator processes, each from its own source address -----
python3 - "$terminals" "$sim_procs" "$work" <<'EOF'
import json, sys
n, procs, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
for j in range(procs):
    lo, hi = n * j // procs, n * (j + 1) // procs
    with open("%s/fleet-%d.json" % (work, j), "w", encoding="utf-8") as f:
        json.dump([{"phone": str(13900000000 + i), "plate": "测A%05d" % i, "terminalId": "S%06d" % i}
                   for i in range(lo, hi)], f, ensure_ascii=False)
EOF
# Reporting begins for all at once, when every connection had time to come in.
start_ms=$(python3 -c "import time; print(int((time.time() + $spread_s + 40) * 1000))")
sim_pids=()
for ((j = 0; j < sim_procs; j++)); do
  "$bin/jt808-sim" --load --host 127.0.0.1 --port "$lb_port" --fleet "$work/fleet-$j.json" \
    --source "127.0.$((10 + j)).1" --rate "$(python3 -c "print(1 / $interval)")" --duration-s "$duration" \
    --connect-spread-ms "$((spread_s * 1000))" --settle-ms 1000 --reply-timeout-ms 10000 --active-safety 0 \
    --start-at-unix-ms "$start_ms" --report-log "$work/sent-$j.txt" >"$work/sim-$j.txt" 2>&1 &
  sim_pids+=($!)
  pids+=($!)
done
echo "> connecting; reporting begins at $(date -u -d "@$((start_ms / 1000))" +%H:%M:%S) UTC"
# The window: sampled when it begins and when it ends, every connection open.
python3 -c "import time; time.sleep(max(0, $start_ms / 1000 - time.time()))"
sample_all reporting
late=0
for ((j = 0; j < sim_procs; j++)); do grep -qs '"type":"reporting"' "$work/sim-$j.txt" || late=$((late + 1)); done
[ $late = 0 ] || echo "> $late simulator process(es) not reporting yet at the window's start: the figures below are off" | tee -a "$out/report.txt"
echo "> $(cut -d' ' -f1-3 /proc/loadavg) load at the window's start"
python3 -c "import time; time.sleep(max(0, $start_ms / 1000 + $duration - time.time()))"
sample_all reported
for p in "${sim_pids[@]}"; do wait "$p" || true; done
sleep 2  # the last points reach the subscriber

for ((j = 0; j < sim_procs; j++)); do cp "$work/sim-$j.txt" "$out/sim-$j.txt"; done
for i in 0 1 2; do cp "$work/${names[$i]}/driver.log" "$out/${names[$i]}.log" 2>/dev/null || true; done
cp "$work/haproxy.cfg" "$out/"
python3 - "$work" "$sim_procs" "$terminals" "$interval" "$duration" <<'EOF' | tee -a "$out/report.txt"
import glob, json, os, sys
work, procs, n, interval, duration = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])

# The simulators: loss and report-to-answer latency.
keys = ("terminals", "connected", "authenticated", "failures", "sent", "answered", "lost")
total = dict.fromkeys(keys, 0)
p99_answer = 0.0
for j in range(procs):
    s = None
    for line in open("%s/sim-%d.txt" % (work, j)):
        if line.startswith('{"type":"summary"'):
            s = json.loads(line)
    if s is None:
        print("simulator %d: no summary" % j)
        continue
    for k in keys:
        total[k] += s[k]
    p99_answer = max(p99_answer, s["p99Ms"])
print("terminals=%d connected=%d authenticated=%d failures=%d reports sent=%d answered=%d lost=%d "
      "(p99 report to answer, worst simulator process: %.1f ms)" % tuple([total[k] for k in keys] + [p99_answer]))

# Report to data point on the broker: the subscriber's arrival time against the send time.
arrived = {}
for line in open(work + "/points.txt", encoding="utf-8", errors="replace"):
    t, _, rest = line.partition(" ")
    topic, _, payload = rest.partition(" ")
    try:
        fields = json.loads(payload).get("fields") or {}
    except ValueError:
        continue
    if "mileage" not in fields:
        continue
    plate = topic.rsplit("/", 1)[-1]
    key = (int(plate[-5:]), round(float(fields["mileage"]) * 10))
    arrived.setdefault(key, float(t))
lat, missing = [], 0
for j in range(procs):
    for line in open("%s/sent-%d.txt" % (work, j)):
        phone, mileage, us = line.split()
        key = (int(phone) - 13900000000, int(mileage))
        if key in arrived:
            lat.append((arrived[key] - int(us) / 1e6) * 1000)
        else:
            missing += 1
lat.sort()
q = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))] if lat else float("nan")
print("report to data point on the broker: %d points, %d reports without one; p50=%.1f ms p99=%.1f ms max=%.1f ms"
      % (len(lat), missing, q(0.5), q(0.99), lat[-1] if lat else float("nan")))

# CPU per report over the window, RSS per connection at its start.
def load(name):
    out = {}
    for line in open("%s/sample-%s" % (work, name)):
        who, cpu, rss, fds = line.split()
        out[who] = (float(cpu), int(rss), int(fds))
    return out
before, start, end = load("before"), load("reporting"), load("reported")
reports = total["sent"] or 1
groups = {"drivers": [], "haproxy": []}
for who in start:
    name = who.split("=")[0]
    cpu = end[who][0] - start[who][0]
    conns = start[who][2] - before[who][2]
    if name.startswith("haproxy"):
        conns //= 2
        groups["haproxy"].append(cpu)
    else:
        groups["drivers"].append(cpu)
    rss = (start[who][1] - before[who][1]) / conns if conns > 0 else float("nan")
    print("  %-10s connections %6d  cpu %7.0f ms -> %6.1f us/report of all  rss %7d -> %7d KiB -> %.2f KiB/connection"
          % (name, conns, cpu, cpu * 1000 / reports, before[who][1], start[who][1], rss))
for g, cpus in groups.items():
    print("%s: cpu %.0f ms over the window -> %.1f us per report (%d reports)" % (g, sum(cpus), sum(cpus) * 1000 / reports, reports))
print("RESULT " + json.dumps({"terminals": n, "sent": total["sent"], "lost": total["lost"], "failures": total["failures"],
      "brokerP50Ms": round(q(0.5), 2), "brokerP99Ms": round(q(0.99), 2), "withoutPoint": missing,
      "driversUsPerReport": round(sum(groups["drivers"]) * 1000 / reports, 1),
      "haproxyUsPerReport": round(sum(groups["haproxy"]) * 1000 / reports, 1)}))
EOF
# The drivers' trouble: every error line, and the warnings of the group and of
# the MQTT client (a claim the client refused is a warning, and it leaves the
# vehicle unknown to the group). Counted per message, the most frequent shown.
python3 - "$out"/jt808-*.log <<'EOF' | tee -a "$out/report.txt"
import collections, json, os, re, sys
counts = collections.Counter()
total = 0
for path in sys.argv[1:]:
    if not os.path.exists(path):
        continue
    name = path.rsplit("/", 1)[-1][:-4]
    for line in open(path, encoding="utf-8", errors="replace"):
        try:
            rec = json.loads(line)
            level, msg = str(rec.get("level", "")), str(rec.get("msg", ""))
        except (ValueError, AttributeError):
            level, msg = ("ERROR" if "ERROR" in line else ""), line.strip()
        if not (level == "ERROR" or (level == "WARN" and ("集群" in msg or "MQTT" in msg))):
            continue
        total += 1
        # Alike lines count as one message: numbers masked.
        counts["%s %s: %s" % (name, level, re.sub(r"\d+", "N", msg)[:200])] += 1
print("driver error lines: %d (errors, and warnings of the group or the MQTT client)" % total)
for text, k in counts.most_common(15):
    print("  %6d x %s" % (k, text))
if len(counts) > 15:
    print("  ... %d other messages" % (len(counts) - 15))
EOF
echo "== report: $out/report.txt"
