#!/usr/bin/env bash
# Ingest and replay with the independent load client (../shared/tools/loadgen)
# against two host programs, in alternating rounds on fresh stores, so that
# both meet the same machine: the same pre-signed records, 200 connections of
# 250 each, then a replay of everything stored to one client, each with the
# host's CPU over the measured window.
#
# The replay right after the ingest shares the host with the work the ingest
# leaves behind (the log copied back, the fingerprint) and lasts a fraction
# of a second; so each round also replays everything five times more once
# the host is idle, and prints the host's CPU per record sent over those.
#
# With --fanout, each round instead measures live delivery at the connection
# cap: 4996 subscribers and 4 publishers at 100 records/s for 10 s, with
# loadgen's publish-to-delivery latency and the host's CPU. Each such run
# leaves about 5000 sockets in TIME-WAIT for a minute, and a run that met
# the last one's took the host about 1.5 times the CPU, so every run first
# waits until they are gone.
#
#   bench/loadgen_pair.sh [--fanout] <this host program> <other host program> [rounds]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
fanout=false
if [[ ${1:-} == --fanout ]]; then
  fanout=true
  shift
fi
this=${1:?this host program}
other=${2:?other host program}
rounds=${3:-3}
loadgen=$("$here/../shared/tools/loadgen/build.sh")
work=$(mktemp -d /tmp/loadgen-pair-XXXXXX)
trap 'kill "${host:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT

$fanout || "$loadgen" sign --count 50000 > "$work/events.jsonl"

port=17450
# User plus system CPU of a process so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# IPv4 TCP sockets in TIME-WAIT (state 06).
time_waits() { awk '$4 == "06"' /proc/net/tcp | wc -l; }

ingest_and_replay() {
  "$loadgen" ingest --url "ws://127.0.0.1:$port" --conns 200 --per 250 \
    --events "$work/events.jsonl" --relay-pid "$host" | grep -E "^ingest|cpu:"
  "$loadgen" replay --url "ws://127.0.0.1:$port" --relay-pid "$host" | grep -E "^replay|cpu:"
  sleep 5
  local before after
  before=$(cpu_ticks "$host")
  for _ in 1 2 3 4 5; do
    "$loadgen" replay --url "ws://127.0.0.1:$port" > /dev/null
  done
  after=$(cpu_ticks "$host")
  awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "idle replays: host CPU %.2f us per record sent (5 x 50000)\n", t / hz / 250000 * 1e6 }'
}

fan_out() {
  "$loadgen" fanout --url "ws://127.0.0.1:$port" --subs 4996 --pubs 4 --rate 100 --seconds 10 \
    --drain 10 --relay-pid "$host" | grep -E "^fanout|cpu:"
}

run() {
  local program=$1 name=$2
  rm -rf "$work/data"
  if $fanout; then
    while (($(time_waits) > 100)); do sleep 2; done
  fi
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
  if $fanout; then fan_out; else ingest_and_replay; fi
  kill "$host"
  wait "$host" 2>/dev/null || true
}

# Which program goes first alternates: the second of a round meets what the
# first left behind (its store's pages being written back, for one).
for round in $(seq "$rounds"); do
  echo "--- round $round"
  if ((round % 2)); then
    run "$other" other
    run "$this" this
  else
    run "$this" this
    run "$other" other
  fi
done
