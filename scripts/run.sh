#!/usr/bin/env bash
# Builds the host and runs it with its defaults (data in build/data, next to the program).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh" >/dev/null
exec "${BUILD_DIR:-$root/build}/morvelin-host" "$@"
