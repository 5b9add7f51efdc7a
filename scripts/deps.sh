#!/usr/bin/env bash
# Installs the Debian packages the build needs, and nothing when all are present.
# Usage: scripts/deps.sh [--test | --arm64]
#   --test   adds what the test suite needs
#   --arm64  adds what the arm64 cross build and its tests under emulation need
#            (scripts/test-arm64.sh); it never installs an arm64 compiler,
#            cmake or tor, which would take the place of this machine's own
set -euo pipefail
libraries=(libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libsecp256k1-dev libssl-dev
           libsqlite3-dev libcurl4-openssl-dev libarchive-dev libgtest-dev libgmock-dev libbenchmark-dev)
packages=(g++ cmake make pkg-config "${libraries[@]}")
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
case "${1:-}" in
  --test)
    packages+=(nodejs clang libclang-rt-14-dev tmux tor dpkg-dev lintian systemd)
    command -v npm >/dev/null 2>&1 || packages+=(npm)
    ;;
  --arm64)
    packages+=(crossbuild-essential-arm64 qemu-user-static binfmt-support debootstrap dpkg-dev lintian)
    for lib in "${libraries[@]}"; do packages+=("$lib:arm64"); done
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
      "${sudo_cmd[@]}" dpkg --add-architecture arm64
    fi
    ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if (( ${#missing[@]} )); then
  echo "installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  # An arm64 library that is "Multi-Arch: same" needs its amd64 twin at the
  # same version: apt upgrades the twin, and nothing is held back.
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
