#!/usr/bin/env bash
# Behind ./run.sh: dependencies, build, then the driver with the bundled configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec build/bin/jt808-driver --config ./etc/ "$@"
