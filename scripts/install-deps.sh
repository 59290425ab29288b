#!/usr/bin/env bash
# Installs the Debian packages the project needs, in three sets:
#   install-deps.sh build   building the driver and its Debian package
#                           (the Dockerfile's build stage)
#   install-deps.sh run     ./run.sh: the build set, the few small libraries
#                           the build tree's configuration looks for (tests,
#                           benchmarks, the MQTT client of the integration
#                           tests: 1 MB to download), the demo's broker and
#                           the tools run.sh itself uses
#   install-deps.sh [all]   ./test.sh: everything (clang for the fuzz targets,
#                           RabbitMQ, chromium for the live page's test, perf
#                           for bench/load.sh, systemd-analyze and adduser for
#                           the package test, haproxy for the test of several
#                           drivers behind a TCP balancer)
#   install-deps.sh SET --list  prints the set's packages, one a line, and
#                           installs nothing
# Idempotent and non-interactive: packages already present are left alone.
set -euo pipefail

build_packages=(
  build-essential g++ cmake ninja-build pkg-config ccache file
  libasio-dev libnghttp2-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  librabbitmq-dev librdkafka-dev
  libyaml-cpp-dev nlohmann-json3-dev libfmt-dev libre2-dev zlib1g-dev libboost-dev
  libcpp-httplib-dev libssl-dev prometheus-cpp-dev
)
run_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev libpaho-mqttpp-dev libpaho-mqtt-dev
  mosquitto mosquitto-clients
  python3 procps iproute2
)
test_packages=(
  clang lld libclang-rt-14-dev
  rabbitmq-server
  chromium
  linux-perf
  systemd adduser
  haproxy
)

case "${1:-all}" in
  build) packages=("${build_packages[@]}") ;;
  run) packages=("${build_packages[@]}" "${run_packages[@]}") ;;
  all) packages=("${build_packages[@]}" "${run_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: install-deps.sh [build|run|all] [--list]" >&2
    exit 2
    ;;
esac
if [ "${2:-}" = --list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Keep service packages from starting their daemons at install time: the tests start their own.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
