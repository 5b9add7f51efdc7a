#!/usr/bin/env bash
# Builds everything and runs every test: unit tests, process tests, the
# end-to-end tests that drive the real binary with an independent Nostr
# client, short fuzz runs of the readers, the message handler and the
# front door's request reading. The unit tests under the sanitizers:
# BUILD_DIR=build-sanitize BUILD_TYPE=RelWithDebInfo scripts/build.sh -DMORVELIN_SANITIZE=ON
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" --test
# Installed again whenever the lock file changed since the last install.
if [[ ! "$root/tests/e2e/node_modules/.package-lock.json" -nt "$root/tests/e2e/package-lock.json" ]]; then
  (cd "$root/tests/e2e" && npm ci --no-audit --no-fund --loglevel=error)
fi
build=${BUILD_DIR:-$root/build}
"$root/scripts/build.sh"

# Fuzzing needs clang's libFuzzer: a build of its own. It compiles the whole
# library with clang, whose lock analysis (-Werror=thread-safety) fails it on
# a field read or written without its lock.
fuzz_build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
CXX=clang++ cmake -S "$root" -B "$fuzz_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVELIN_FUZZ=ON >/dev/null
cmake --build "$fuzz_build" -j "$(nproc)" --target event_fuzz filter_fuzz message_fuzz http_fuzz
for target in event filter message http; do
  echo "fuzzing ${target} for ${FUZZ_SECONDS:-15} s"
  mkdir -p "$fuzz_build/corpus-$target"
  (cd "$fuzz_build" && "./${target}_fuzz" -max_total_time="${FUZZ_SECONDS:-15}" -print_final_stats=0 \
     "corpus-$target" "$root/fuzz/seeds" 2>"fuzz-$target.log") \
    || { tail -40 "$fuzz_build/fuzz-$target.log"; exit 1; }
done

cd "$build"
ctest --output-on-failure --timeout 600 "$@"
