#!/usr/bin/env bash
# Builds the .deb and .rpm from a build tree, twice (this build's version and the one before),
# makes a Debian 13 (trixie) chroot with mmdebstrap from the same mirror apt uses here, and in
# it: installs, upgrades, removes and purges the .deb, installs, upgrades and erases the .rpm,
# runs both programs and checks the installed programs' library needs (check_binaries.sh).
# Everything lives under BUILD_DIR/package-test and is removed at the end; nothing is installed
# on this machine. Needs root (chroot, mounts) and mmdebstrap, rpmbuild (scripts/deps).
#   package_test.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
work=$build/package-test
started=$SECONDS

if [ "$(id -u)" != 0 ]; then
  echo "package_test: needs root (chroot and mounts); skipped"
  exit 77
fi
for tool in mmdebstrap rpmbuild cpack unshare; do
  command -v "$tool" >/dev/null || { echo "package_test: $tool missing (run scripts/deps)"; exit 1; }
done

# The Debian mirror apt uses on this machine (deb822 .sources or one-line .list files).
mirror=${RAVLIN_DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
  mirror=$({
    cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -n 's/^URIs:[[:space:]]*//p' | tr ' ' '\n'
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\).*/\2/p'
  } | grep -E '/debian/?$' | head -n 1 || true)
fi
mirror=${mirror:-http://deb.debian.org/debian}

rm -rf "$work"
mkdir -p "$work/pkgs/old" "$work/pkgs/new"
# RAVLIN_KEEP_PACKAGE_TEST=1 keeps the chroot for a look afterwards.
cleanup() { [ -n "${RAVLIN_KEEP_PACKAGE_TEST:-}" ] || rm -rf "$work"; }
trap cleanup EXIT

echo "== packages"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[[ "$version" =~ ^([0-9]+)\.([0-9]+)$ ]] || { echo "package_test: unexpected version '$version'"; exit 1; }
older=${BASH_REMATCH[1]}.$((BASH_REMATCH[2] - 1))
(cd "$build" && cpack -G "DEB;RPM" -B "$work/pkgs/new" >"$work/cpack.log" 2>&1 &&
  cpack -G "DEB;RPM" -B "$work/pkgs/old" -D CPACK_PACKAGE_VERSION="$older" >>"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; exit 1; }
rm -rf "$work/pkgs/new/_CPack_Packages" "$work/pkgs/old/_CPack_Packages"
ls "$work/pkgs/old" "$work/pkgs/new"

fail=0
requires=$(rpm -qp --requires "$work"/pkgs/new/*.rpm 2>/dev/null | grep -v '^rpmlib(' | sort | tr '\n' ' ')
want="/bin/sh /bin/sh /bin/sh libc.so.6(GLIBC_2.34)(64bit) libcurl.so.4()(64bit) libgcc_s.so.1()(64bit) "
if [ "$requires" = "$want" ]; then echo "ok: the .rpm requires only: $requires"; else
  echo "FAIL: the .rpm requires: $requires"; fail=1; fi
summary=$(rpm -qp --qf '%{SUMMARY}|%{DESCRIPTION}' "$work"/pkgs/new/*.rpm 2>/dev/null)
if [[ "$summary" == *CPack* ]]; then echo "FAIL: the .rpm's description is CPack's placeholder"; fail=1; else
  echo "ok: the .rpm has its own summary and description"; fi

echo "== Debian 13 chroot from $mirror"
root=$work/root
# Services are never started in the chroot: mmdebstrap keeps them from starting while it
# installs, and the policy file below keeps it so for our packages' scripts.
mmdebstrap --variant=apt --include=systemd,exim4-daemon-light,sudo,rpm,libcurl4t64,libssl3t64 \
  --customize-hook='printf "#!/bin/sh\nexit 101\n" >"$1/usr/sbin/policy-rc.d"; chmod 0755 "$1/usr/sbin/policy-rc.d"' \
  trixie "$root" "$mirror" >"$work/mmdebstrap.log" 2>&1 || { tail -n 30 "$work/mmdebstrap.log"; exit 1; }
echo "chroot ready after $((SECONDS - started)) s"
mkdir -p "$root/tmp/pkgs"
cp -r "$work/pkgs/old" "$work/pkgs/new" "$root/tmp/pkgs/"
cp "$here/inside_root.sh" "$root/tmp/inside_root.sh"

# Each phase in a private mount and PID namespace with its own /proc: mounts and stray
# processes end with it.
in_root() {
  unshare --mount --pid --fork --mount-proc="$root/proc" chroot "$root" /bin/bash /tmp/inside_root.sh "$1"
}
for phase in deb-install binaries deb-upgrade deb-remove rpm; do
  echo "-- $phase"
  if [ "$phase" = binaries ]; then
    "$here/check_binaries.sh" "$root/usr/sbin/ravlin-agent" "$root/usr/sbin/ravlin-tripwire" || fail=1
  else
    in_root "$phase" || fail=1
  fi
done
echo "package test: $((SECONDS - started)) s"
exit "$fail"
