#!/usr/bin/env bash
# Installs the Debian packages the build needs, and nothing when all are present.
# Usage: scripts/deps.sh [--test]   (--test adds what the test suite needs)
set -euo pipefail
packages=(g++ cmake make pkg-config libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
          libsecp256k1-dev libssl-dev libsqlite3-dev libcurl4-openssl-dev libarchive-dev
          libgtest-dev libbenchmark-dev)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(nodejs clang libclang-rt-14-dev tmux tor dpkg-dev lintian systemd)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if (( ${#missing[@]} )); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
