#!/usr/bin/env bash
# Builds the arm64 package (a Raspberry Pi 4 or 5 with Debian 12) on this PC
# with Debian's multiarch cross toolchain, runs the unit and process tests
# and the package test under qemu-user, then installs the package in an
# arm64 Debian chroot, runs the host there and purges it again.
# Run as root, or with sudo (binfmt_misc, the chroot). Arguments go to ctest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ARM64_BUILD_DIR:-$root/build-arm64}
# The chroot is kept between runs (the first one takes a few minutes to
# make); the test leaves it as it found it.
chroot_dir=${ARM64_CHROOT:-/var/cache/morvelin-host/bookworm-arm64}
sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
started=$SECONDS
step() { echo "arm64: $* ($((SECONDS - started)) s)"; }

"$root/scripts/deps.sh" --arm64

# arm64 programs run through qemu; binfmt_misc is mounted where no service
# (systemd's proc-sys-fs-binfmt_misc) did it.
if [[ ! -e /proc/sys/fs/binfmt_misc/register ]]; then
  "${sudo_cmd[@]}" mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
"${sudo_cmd[@]}" update-binfmts --enable qemu-aarch64 2>/dev/null || true
[[ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ]] || { echo "qemu-aarch64 is not registered" >&2; exit 1; }

step "building in $build"
read -ra extra <<<"${ARM64_CMAKE_ARGS:-}"
# A cross build shares nothing with the native one; ccache, where there is
# one, keeps the last run's objects.
if command -v ccache >/dev/null; then extra=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache "${extra[@]}"); fi
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/arm64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DMORVELIN_BENCH=OFF "${extra[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"

# The end-to-end tests drive the same program over the network as on amd64;
# under emulation they would only be slower.
step "testing under emulation"
# The order test's histories are many and each opens stores: a sample of
# them under emulation, the native run takes them all. The network of real
# hosts waits out whole manager cycles; it runs natively.
(cd "$build" && ONE_COPY_HISTORIES=15 ctest --output-on-failure --timeout 900 \
   -E '^(e2e|network_process_test)$' "$@")

step "installing in $chroot_dir"
if [[ ! -e $chroot_dir/.made ]]; then
  "${sudo_cmd[@]}" rm -rf "$chroot_dir"
  "${sudo_cmd[@]}" mkdir -p "$chroot_dir"
  "${sudo_cmd[@]}" debootstrap --foreign --arch=arm64 --variant=minbase bookworm "$chroot_dir" \
    http://deb.debian.org/debian >/dev/null
  "${sudo_cmd[@]}" chroot "$chroot_dir" /debootstrap/debootstrap --second-stage >/dev/null
  "${sudo_cmd[@]}" touch "$chroot_dir/.made"
fi
work=$(mktemp -d /tmp/morvelin-arm64-XXXXXX)
unmount() {
  "${sudo_cmd[@]}" umount "$chroot_dir/proc" 2>/dev/null || true
  "${sudo_cmd[@]}" rm -f "$chroot_dir/tmp/morvelin-host.deb"
  rm -rf "$work"
}
trap unmount EXIT
(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
"${sudo_cmd[@]}" cp "$work/morvelin-host_0.5.0_arm64.deb" "$chroot_dir/tmp/morvelin-host.deb"
"${sudo_cmd[@]}" mount -t proc proc "$chroot_dir/proc"
in_chroot() { "${sudo_cmd[@]}" chroot "$chroot_dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
# Its output only when it fails: the chroot has no terminal, which dpkg and
# deluser remark on.
apt_quiet() {
  in_chroot env DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o Dpkg::Use-Pty=0 "$@" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; echo "FAIL: apt-get $*" >&2; exit 1; }
}
apt_quiet update
apt_quiet install --no-install-recommends /tmp/morvelin-host.deb
in_chroot morvelin-host --version | grep -qx "morvelin-host 0.5.0"

# The installed service's program, run as its account with its settings
# file, answers its status on a port no other test uses, and stops on
# SIGTERM. Peers, tunnel, Tor and the party's website stay off: the
# network here reaches nothing else.
port=$((20000 + RANDOM % 20000))
in_chroot sh -c "set -a; . /etc/morvelin-host.env; set +a; echo \$\$ >/tmp/morvelin-host.pid
  exec setpriv --reuid=morvelin-host --regid=morvelin-host --init-groups env PORT=$port \
    TUNNEL=off TOR=off DIRECTORY=off PARTY_URL=off PEERS=ws://127.0.0.1:1 STATUS=off \
    DATA_DIR=/var/lib/morvelin-host /usr/bin/morvelin-host" >"$work/host.log" 2>&1 &
host=$!
answered=
for _ in $(seq 60); do
  if in_chroot env PORT=$port morvelin-host status --once >"$work/status.txt" 2>&1; then
    answered=1
    break
  fi
  sleep 1
done
"${sudo_cmd[@]}" kill -TERM "$(cat "$chroot_dir/tmp/morvelin-host.pid")" || true
if wait "$host"; then stopped=0; else stopped=$?; fi
"${sudo_cmd[@]}" rm -f "$chroot_dir/tmp/morvelin-host.pid"
[[ -n $answered ]] || { cat "$work/host.log" "$work/status.txt"; echo "FAIL: the host didn't answer" >&2; exit 1; }
grep -q "Morvelin Party host 0.5.0" "$work/status.txt" || { cat "$work/status.txt"; exit 1; }
[[ $stopped == 0 ]] || { cat "$work/host.log"; echo "FAIL: the host ended with $stopped" >&2; exit 1; }

apt_quiet purge morvelin-host
in_chroot sh -c '! getent passwd morvelin-host && [ ! -e /var/lib/morvelin-host ] && [ ! -e /usr/bin/morvelin-host ]' ||
  { echo "FAIL: purging left the account, the data or the program" >&2; exit 1; }
apt_quiet autoremove --purge
step "installed, ran and purged morvelin-host_0.5.0_arm64.deb"
