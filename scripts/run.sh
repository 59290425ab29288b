#!/usr/bin/env bash
# Behind ./run.sh: dependencies, build, then the driver with the configuration in
# etc/ (config.yaml). ./run.sh [--demo] [driver flags...]
#
# When nothing listens on the configured local broker or platform port, a local
# mosquitto and the bundled fake platform (pushing the demo fleet of
# etc/demo-fleet.json) are started for the session. Once the driver listens,
# it prints where, the demo vehicles and the commands to watch the data and to
# start the simulator. On a terminal the log is the readable text format unless
# log.format is set in the file or LOG.FORMAT in the environment.
#
# --demo also runs the simulator with the demo fleet for 30 s, prints every data
# point as it arrives on the broker, then one summary line, and stops.
# Ctrl-C stops what this script started (by process id), nothing else.
# JT808_NO_DEMO_SERVICES=1 never starts the broker or the platform.
set -euo pipefail
cd "$(dirname "$0")/.."

demo=0
driver_args=()
for arg in "$@"; do
  if [ "$arg" = "--demo" ]; then demo=1; else driver_args+=("$arg"); fi
done
demo_seconds=30

# The configuration directory the driver will read (its --config flag).
config_dir=./etc/
for ((i = 0; i < ${#driver_args[@]}; i++)); do
  case "${driver_args[$i]}" in
    --config | -config) config_dir=${driver_args[$((i + 1))]:-$config_dir} ;;
    --config=* | -config=*) config_dir=${driver_args[$i]#*=} ;;
  esac
done

# What building and running need (not the test tools), and only the three
# programs this script starts or prints.
bash scripts/install-deps.sh run
JT808_BUILD_TARGETS="jt808-driver fake-platform jt808-sim" \
  bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo

setting() { python3 scripts/config_value.py "$config_dir" "$@"; }
listening() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }
is_local() { [ "$1" = 127.0.0.1 ] || [ "$1" = localhost ] || [ "$1" = ::1 ]; }
# Waits up to $3 seconds for host $1 port $2 to accept connections.
await_port() {
  local deadline=$((SECONDS + $3))
  until listening "$1" "$2"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

server_port=$(setting server.port 58081)
mq_type=$(setting mq.type mqtt)
mqtt_host=$(setting mq.mqtt.host 127.0.0.1)
mqtt_port=$(setting mq.mqtt.port 1883)
platform_host=$(setting driverGrpc.host 127.0.0.1)
platform_port=$(setting driverGrpc.port 9224)

# Watches the listening sockets rather than connecting: a probe connection would
# show in the driver's log as a terminal that hung up.
driver_listens() { [ -n "$(ss -Hltn "sport = :$server_port" 2>/dev/null)" ]; }
if driver_listens; then
  echo "run.sh: port $server_port is already in use (another driver?); set server.port or SERVER.PORT"
  exit 1
fi

# Everything started here runs in a session of its own (setsid), so that Ctrl-C
# reaches only this script, which then stops them in order, newest first.
pids=()
work=$(mktemp -d)
stop_started() {
  trap - EXIT INT TERM
  # Newest first: the driver stops before the broker and platform it uses.
  local i p
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    p=${pids[$i]}
    kill -TERM "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_started EXIT
trap 'echo; echo "run.sh: stopping"; stop_started; exit 130' INT TERM

started_broker=0
started_platform=0
if [ "${JT808_NO_DEMO_SERVICES:-}" != "1" ]; then
  if [ "$mq_type" = mqtt ] && is_local "$mqtt_host" && ! listening "$mqtt_host" "$mqtt_port"; then
    printf 'listener %s 127.0.0.1\nallow_anonymous true\n' "$mqtt_port" > "$work/mosquitto.conf"
    setsid /usr/sbin/mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.log" 2>&1 &
    pids+=($!)
    started_broker=1
    await_port 127.0.0.1 "$mqtt_port" 10 || { echo "run.sh: mosquitto did not start:"; cat "$work/mosquitto.log"; exit 1; }
  fi
  if is_local "$platform_host" && ! listening "$platform_host" "$platform_port"; then
    setsid build/bin/fake-platform --host 127.0.0.1 --port "$platform_port" --config etc/demo-fleet.json \
      < /dev/null > build/fake-platform.log 2>&1 &
    pids+=($!)
    started_platform=1
  fi
fi

log_format=$(setting log.format "")
driver_env=()
if [ -z "$log_format" ] && { [ -t 1 ] || [ $demo = 1 ]; }; then driver_env+=("LOG.FORMAT=text"); fi
if [ $demo = 1 ]; then
  # The data points are the show: the driver's log goes to a file.
  setsid env "${driver_env[@]}" build/bin/jt808-driver --config "$config_dir" "${driver_args[@]}" \
    > build/jt808-driver.log 2>&1 &
else
  setsid env "${driver_env[@]}" build/bin/jt808-driver --config "$config_dir" "${driver_args[@]}" &
fi
driver=$!
pids+=($driver)

deadline=$((SECONDS + 60))
until driver_listens; do
  if [ $SECONDS -ge $deadline ] || ! kill -0 "$driver" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! driver_listens; then
  echo "run.sh: the driver does not listen on port $server_port"
  [ $demo = 1 ] && tail -n 20 build/jt808-driver.log
  exit 1
fi

vehicles=$(python3 - etc/demo-fleet.json <<'EOF'
import json, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
for table in doc.get("tables", []):
    for d in table.get("devices", []):
        phone = d.get("device", {}).get("settings", {}).get("mobileNumber", "?")
        print(f"    phone {phone}  plate {d.get('id')}")
EOF
)
watch_cmd="mosquitto_sub -h $mqtt_host -p $mqtt_port -t 'data/#' -v"
sim_cmd="build/bin/jt808-sim --port $server_port --fleet etc/demo-fleet.json --duration-s 60"
{
  echo
  echo "jt808-driver is running (pid $driver)."
  echo "  Terminals connect to TCP port $server_port on every local address (2013 and 2019 headers)."
  if [ $started_platform = 1 ]; then
    echo "  Platform: the bundled fake platform on 127.0.0.1:$platform_port (log: build/fake-platform.log),"
    echo "  pushing the demo vehicles of etc/demo-fleet.json:"
    echo "$vehicles"
  else
    echo "  Platform: $platform_host:$platform_port; vehicles are the ones it pushes."
  fi
  if [ $started_broker = 1 ]; then
    echo "  Broker: a local mosquitto on 127.0.0.1:$mqtt_port, started for this session."
  else
    echo "  Broker: $mq_type ($mqtt_host:$mqtt_port for mqtt)."
  fi
  if [ $demo = 0 ]; then
    echo "Watch the data points (in another shell):"
    echo "  $watch_cmd"
    echo "Start three simulated terminals (in another shell):"
    echo "  $sim_cmd"
    echo "Ctrl-C stops the driver and whatever run.sh started."
  fi
  echo
}

if [ $demo = 0 ]; then
  wait "$driver" || true
  exit 0
fi

# --demo: watch the broker, run the fleet, then sum up.
if [ "$mq_type" != mqtt ]; then
  echo "run.sh --demo: watches an MQTT broker; mq.type is $mq_type"
  exit 2
fi
echo "Demo: the fleet of etc/demo-fleet.json reports for ${demo_seconds}s (driver log: build/jt808-driver.log)."
setsid python3 scripts/demo_watch.py "$mqtt_host" "$mqtt_port" "$work/points" &
pids+=($!)
deadline=$((SECONDS + 10))
until [ -s "$work/points" ]; do
  if [ $SECONDS -ge $deadline ]; then echo "run.sh: cannot subscribe to $mqtt_host:$mqtt_port"; exit 1; fi
  sleep 0.1
done

sim_status=0
setsid build/bin/jt808-sim --port "$server_port" --fleet etc/demo-fleet.json --duration-s "$demo_seconds" --quiet \
  > "$work/sim.txt" 2>&1 &
sim=$!
pids+=($sim)
wait "$sim" || sim_status=$?

summary=$(cat "$work/sim.txt")
field() { grep -o "\b$1=[0-9.]*" <<< "$summary" | head -n 1 | cut -d= -f2; }
terminals=$(field authenticated)
reports=$(field 'reports sent')
answered=$(field answered)
p50=$(field p50)
# The last points may still be on their way from the broker.
deadline=$((SECONDS + 3))
points() { local n; n=$(cat "$work/points" 2>/dev/null); [ "$n" = ready ] && n=0; echo "${n:-0}"; }
while [ "$(points)" -lt "${answered:-0}" ] && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
echo "demo: terminals=${terminals:-?} reports=${reports:-?} points=$(points) p50 latency=${p50:-?} ms"
if [ $sim_status -ne 0 ]; then
  echo "run.sh: the simulator reported failures:"
  cat "$work/sim.txt"
fi
exit $sim_status
