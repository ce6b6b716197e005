#!/usr/bin/env bash
# `make install`'s CMake install into a temporary root (DESTDIR): the products, the udev rule pointing at
# its installed helper, the configuration with mode 0600, the station's unit, which must pass
# `systemd-analyze verify`; and the installed qxflash finds its plug-in.
#
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
root=$(mktemp -d /tmp/qxinstall.XXXXXX)
trap 'rm -rf "$root"' EXIT
fail() { echo "install: $1"; exit 1; }

DESTDIR="$root" cmake --install "$build" >"$root.log" 2>&1 || { cat "$root.log"; rm -f "$root.log"; fail "cmake --install failed"; }
rm -f "$root.log"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
for f in bin/qxflash bin/qxphone bin/qxdz lib/qxflash/libqx512a.so lib/qxflash/qxflash-com-number; do
  [ -e "$root$prefix/$f" ] || fail "$prefix/$f not installed"
done
for f in /etc/udev/rules.d/61-qxflash.rules /etc/systemd/system/qxflash.service /etc/qxflash/qxflash.conf \
         /etc/qxflash/port-map.example /etc/qxflash/qxflash.env; do
  [ -e "$root$f" ] || fail "$f not installed"
done
[ "$(stat -c %a "$root/etc/qxflash/qxflash.conf")" = 600 ] || fail "qxflash.conf is not mode 0600"
grep -q "PROGRAM=\"$prefix/lib/qxflash/qxflash-com-number " "$root/etc/udev/rules.d/61-qxflash.rules" ||
  fail "the rule does not name the installed helper"
[ -x "$root$prefix/lib/qxflash/qxflash-com-number" ] || fail "the helper is not executable"
# The installed host loads the installed plug-in (no phone, no firmware: it only reports its model).
out=$(QXFLASH_CONFIG=/dev/null QXFLASH_LOG_VIEWER= QXFLASH_DEVICE_DIR="$root/dev" \
      "$root$prefix/bin/qxflash" --identify-only --ports 1 --phones 1 --no-results-db --time-scale 0.001 \
      --wait-timeout end 2>&1 </dev/null || true)
grep -q "model QX512A" <<<"$out" || fail "the installed qxflash did not load its plug-in: $out"

command -v systemd-analyze >/dev/null || fail "systemd-analyze is missing (Debian package systemd; scripts/install-deps.sh installs it)"
# The system's own units (sysinit.target ...) are seen through the root.
mkdir -p "$root/usr/lib/systemd"
ln -s /lib/systemd/system "$root/usr/lib/systemd/system"
verdict=$(systemd-analyze verify --root="$root" /etc/systemd/system/qxflash.service 2>&1) ||
  fail "systemd-analyze verify: $verdict"
[ -z "$verdict" ] || fail "systemd-analyze verify warns: $verdict"
echo "install: products, rule, helper, configuration (0600) and a unit that verifies"
