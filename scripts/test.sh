#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, process tests and the
# end-to-end tests that drive the real binary with an independent Nostr client.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" --test
if [[ ! -d "$root/tests/e2e/node_modules" ]]; then
  (cd "$root/tests/e2e" && npm ci --no-audit --no-fund --loglevel=error)
fi
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh"
cd "$build"
ctest --output-on-failure --timeout 600 "$@"
