#!/usr/bin/env bash
# Installs what is missing, builds, and starts the driver with etc/config.yaml.
set -euo pipefail
cd "$(dirname "$0")"
exec bash scripts/run.sh "$@"
