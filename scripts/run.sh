#!/usr/bin/env bash
# Behind ./run.sh: dependencies, build, then the driver with the bundled configuration.
# When nothing listens on the configured broker (127.0.0.1:1883) or platform
# (127.0.0.1:9224) ports, a local mosquitto and the bundled fake platform (pushing
# the demo fleet of etc/demo-fleet.json) are started for the session, so that
#   build/bin/jt808-sim --fleet etc/demo-fleet.json
# shows positions arriving on the broker (mosquitto_sub -t 'data/#' -v).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

if [ "${JT808_NO_DEMO_SERVICES:-}" != "1" ]; then
  if ! listening 1883; then
    echo "run.sh: starting a local mosquitto on 127.0.0.1:1883"
    conf=$(mktemp)
    printf 'listener 1883 127.0.0.1\nallow_anonymous true\n' > "$conf"
    /usr/sbin/mosquitto -c "$conf" >/dev/null 2>&1 &
    pids+=($!)
  fi
  if ! listening 9224; then
    echo "run.sh: starting the fake platform on 127.0.0.1:9224 with etc/demo-fleet.json"
    build/bin/fake-platform --host 127.0.0.1 --port 9224 --config etc/demo-fleet.json \
      < /dev/null > build/fake-platform.log 2>&1 &
    pids+=($!)
  fi
  for _ in $(seq 50); do listening 1883 && break; sleep 0.1; done
fi

build/bin/jt808-driver --config ./etc/ "$@" &
driver=$!
pids+=($driver)
trap 'kill -TERM $driver 2>/dev/null || true' INT TERM
wait $driver || true
wait $driver 2>/dev/null || true
