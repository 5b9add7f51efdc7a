#!/usr/bin/env bash
# Builds the Debian package from a built tree and looks into it: control
# fields and computed dependencies, files and modes, conffiles, maintainer
# scripts, the unit file, the settings file against the settings the
# program reads, lintian; then installs, removes and purges it in a
# throw-away root, with the system's account and service tools replaced by
# stand-ins that log what they were asked.
# A package for another architecture (a cross build) is looked into the
# same way; its program runs through the emulator binfmt_misc names.
# Usage: packaging/check-package.sh BUILD_DIR SOURCE_DIR ARCHITECTURE
set -euo pipefail
build=$1
src=$2
arch=$3
work=$(mktemp -d /tmp/morvelin-package-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb="$work/out/morvelin-host_0.5.0_$arch.deb"
[[ -f $deb ]] || fail "no $deb: $(ls "$work/out")"

# Control fields; the dependencies come from dpkg-shlibdeps.
info=$(dpkg-deb -f "$deb")
for want in "Package: morvelin-host" "Version: 0.5.0" "Architecture: $arch"; do
  grep -qx "$want" <<<"$info" || fail "control lacks '$want'"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libsqlite3-0 libssl3 libstdc++6 adduser; do
  grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

[[ $(dpkg-deb -f "$deb" Recommends) == "tor" ]] || fail "Recommends: $(dpkg-deb -f "$deb" Recommends)"

# Files with their modes and owners.
listing=$(dpkg-deb -c "$deb")
expect_file() {  # mode path
  grep -Eq "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./$2\$" <<<"$listing" || fail "no $1 $2 in:
$listing"
}
expect_file -rwxr-xr-x usr/bin/morvelin-host
expect_file -rw-r--r-- usr/lib/systemd/system/morvelin-host.service
expect_file -rw-r--r-- etc/morvelin-host.env
expect_file -rw-r--r-- usr/share/doc/morvelin-host/copyright
expect_file -rw-r--r-- usr/share/doc/morvelin-host/changelog.gz
if grep -Eq '_test|_bench|\.a$|\.h$' <<<"$listing"; then fail "tests or build files packed"; fi

dpkg-deb -e "$deb" "$work/control"
[[ $(cat "$work/control/conffiles") == "/etc/morvelin-host.env" ]] || fail "conffiles: $(cat "$work/control/conffiles")"
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "$script missing or not executable"
  sh -n "$work/control/$script" || fail "$script doesn't parse"
done

dpkg-deb -x "$deb" "$work/root"
unit="$work/root/usr/lib/systemd/system/morvelin-host.service"
grep -qx "ExecStart=/usr/bin/morvelin-host" "$unit" || fail "unit starts $(grep ExecStart "$unit")"
grep -qx "EnvironmentFile=-/etc/morvelin-host.env" "$unit" || fail "unit reads another settings file"
grep -q '"/etc/morvelin-host.env"' "$src/src/status/status.h" || fail "status reads another settings file"
for limit in MemoryHigh=2G MemoryMax=4G TasksMax=512 DevicePolicy=closed ProcSubset=pid; do
  grep -qx "$limit" "$unit" || fail "unit lacks $limit"
done
if command -v systemd-analyze >/dev/null; then
  # verify wants the program where the unit says; the extracted one serves.
  sed "s#^ExecStart=.*#ExecStart=$work/root/usr/bin/morvelin-host#" "$unit" >"$work/morvelin-host.service"
  systemd-analyze verify --no-pager "$work/morvelin-host.service" </dev/null || fail "systemd-analyze verify"
  # The exit status and the JSON are what count: the text's marks depend on
  # the locale (a CI job's C locale gets "+", "-" and "->").
  systemd-analyze security --no-pager --offline=yes --threshold=20 "$work/morvelin-host.service" \
    </dev/null >"$work/security.log" 2>&1 || { cat "$work/security.log"; fail "exposure above 2.0"; }
  systemd-analyze security --no-pager --offline=yes --json=short "$work/morvelin-host.service" \
    </dev/null >"$work/security.json" 2>&1 || { cat "$work/security.json"; fail "systemd-analyze security --json"; }
  for field in ProcSubset PrivateDevices ProtectProc PrivateUsers; do
    grep -q "\"set\":true,\"name\":\"$field=\"" "$work/security.json" || fail "the unit's $field= counts as not set"
  done
  tail -1 "$work/security.log"
elif [[ ${CI:-} == true ]]; then
  fail "systemd-analyze is missing (scripts/deps.sh --test installs it)"
else
  echo "unit not analysed: systemd-analyze is missing" >&2
fi

# Every setting the program reads is in the settings file and in the
# README's table, so neither can silently fall behind the code.
settings=$(grep -ohE '\b(env|rawEnv)\("[A-Z_]+"' "$src"/src/config/config.cc "$src"/src/status/status.cc |
           sed -E 's/.*"([A-Z_]+)"/\1/' | sort -u)
[[ $(wc -l <<<"$settings") -ge 18 ]] || fail "found only these settings in the code: $settings"
for name in $settings; do
  grep -Eq "^#?$name=" "$work/root/etc/morvelin-host.env" || fail "$name missing from the settings file"
  grep -Eq "^\| \`$name\`" "$src/README.md" || fail "$name missing from the README's settings table"
done
"$work/root/usr/bin/morvelin-host" --version | grep -qx "morvelin-host 0.5.0" || fail "packed program"

if command -v lintian >/dev/null; then
  lintian --fail-on error --suppress-tags-from-file /dev/null "$deb" >"$work/lintian.log" 2>&1 ||
    { cat "$work/lintian.log"; fail "lintian"; }
fi

# Install, upgrade, remove and purge in a throw-away root. The stand-ins
# keep the test away from this machine's accounts and services.
root="$work/target"
stubs="$work/stubs"
log="$work/calls.log"
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info" "$stubs"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available" "$log"
if [[ $arch != "$(dpkg --print-architecture)" ]]; then
  dpkg --root="$root" --add-architecture "$arch" || fail "dpkg --add-architecture $arch"
fi
for tool in adduser deluser delgroup chown deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$log" >"$stubs/$tool"
done
echo "touch '$work/user-exists'" >>"$stubs/adduser"
echo "rm -f '$work/user-exists'" >>"$stubs/deluser"
printf '#!/bin/sh\n[ -e "%s" ]\n' "$work/user-exists" >"$stubs/getent"
chmod +x "$stubs"/*
dpkg_root() {
  PATH="$stubs:$PATH" dpkg --root="$root" --log=/dev/null --force-script-chrootless \
    --force-not-root --force-depends --force-unsafe-io "$@" >>"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg $*"; }
}
calls() { cat "$log"; : >"$log"; }

dpkg_root -i "$deb"
got=$(calls)
grep -q "^adduser --system --group .*morvelin-host$" <<<"$got" || fail "no account made: $got"
grep -q "^deb-systemd-helper enable morvelin-host.service" <<<"$got" || fail "not enabled: $got"
grep -q "deb-systemd-invoke" <<<"$got" && fail "started without systemd running: $got"
[[ -d $root/var/lib/morvelin-host && $(stat -c %a "$root/var/lib/morvelin-host") == 750 ]] ||
  fail "data folder missing or not 0750"
[[ -x $root/usr/bin/morvelin-host && -f $root/etc/morvelin-host.env ]] || fail "files not installed"
grep -q "^ /etc/morvelin-host.env [0-9a-f]\{32\}" "$root/var/lib/dpkg/status" || fail "conffile not registered"

# An upgrade where systemd runs restarts the service and makes no second account.
mkdir -p "$root/run/systemd/system"
dpkg_root -i "$deb"
got=$(calls)
grep -q "^deb-systemd-invoke restart morvelin-host.service" <<<"$got" || fail "not restarted: $got"
grep -q "^adduser" <<<"$got" && fail "account made twice: $got"

# Removing keeps the data and the operator's settings; purging takes both.
echo "data" >"$root/var/lib/morvelin-host/host.key"
echo "PORT=9000" >>"$root/etc/morvelin-host.env"
dpkg_root -r morvelin-host
got=$(calls)
grep -q "^deb-systemd-invoke stop morvelin-host.service" <<<"$got" || fail "not stopped: $got"
[[ -f $root/var/lib/morvelin-host/host.key ]] || fail "remove took the data"
grep -q "^PORT=9000" "$root/etc/morvelin-host.env" || fail "remove took the settings"
[[ -e $root/usr/bin/morvelin-host ]] && fail "remove left the program"
grep -q "^deluser" <<<"$got" && fail "remove took the account: $got"
dpkg_root -P morvelin-host
got=$(calls)
[[ -e $root/var/lib/morvelin-host ]] && fail "purge left the data"
[[ -e $root/etc/morvelin-host.env ]] && fail "purge left the settings"
grep -q "^deluser --system --quiet morvelin-host" <<<"$got" || fail "purge left the account: $got"
echo "package checked: $(basename "$deb")"
