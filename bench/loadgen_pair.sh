#!/usr/bin/env bash
# Ingest and replay with the independent load client (../shared/tools/loadgen)
# against two host programs, in alternating rounds on fresh stores, so that
# both meet the same machine: the same pre-signed records, 200 connections of
# 250 each, then a replay of everything stored to one client, each with the
# host's CPU over the measured window.
#
#   bench/loadgen_pair.sh <this host program> <other host program> [rounds]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
this=${1:?this host program}
other=${2:?other host program}
rounds=${3:-3}
loadgen=$("$here/../shared/tools/loadgen/build.sh")
work=$(mktemp -d /tmp/loadgen-pair-XXXXXX)
trap 'kill "${host:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT

"$loadgen" sign --count 50000 > "$work/events.jsonl"

port=17450
run() {
  local program=$1 name=$2
  rm -rf "$work/data"
  env -i PATH="$PATH" DATA_DIR="$work/data" PORT=$port BIND=127.0.0.1 TOR=off TUNNEL=off \
    PARTY_URL=off DIRECTORY=off STATUS=off PEERS=, RELAY_URL="ws://127.0.0.1:$port" \
    OWNER_PUBKEYS=$(printf '1%.0s' {1..64}) HOST_SECRET=$(printf '2%.0s' {1..64}) \
    "$program" > "$work/host.log" 2>&1 &
  host=$!
  for _ in $(seq 100); do
    curl -sf -H "Host: 127.0.0.1" "http://127.0.0.1:$port/" -o /dev/null && break
    sleep 0.1
  done
  echo "== $name ($program)"
  "$loadgen" ingest --url "ws://127.0.0.1:$port" --conns 200 --per 250 \
    --events "$work/events.jsonl" --relay-pid "$host" | grep -E "^ingest|cpu:"
  "$loadgen" replay --url "ws://127.0.0.1:$port" --relay-pid "$host" | grep -E "^replay|cpu:"
  kill "$host"
  wait "$host" 2>/dev/null || true
}

for round in $(seq "$rounds"); do
  echo "--- round $round"
  run "$other" other
  run "$this" this
done
