#!/bin/sh
# Part of `make install`: the station's system user, its configuration file and the udev rule's reload.
# Writes nothing outside DESTDIR; with DESTDIR set (a staged install) or without root it only says what
# is left to do.
#
#   install-station.sh DESTDIR SYSCONFDIR
set -eu
destdir="$1"
conf="$2"
root="$destdir"

# The configuration holds secrets: mode 0600, and an existing one is never replaced.
if [ ! -e "$root$conf/qxflash.conf" ]; then
  install -m 0600 "$root$conf/qxflash.conf.example" "$root$conf/qxflash.conf"
fi
chmod 0600 "$root$conf/qxflash.conf"
[ -e "$root$conf/qxflash.env" ] || install -m 0644 "$root$conf/qxflash.env.example" "$root$conf/qxflash.env"

if [ -n "$destdir" ] || [ "$(id -u)" != 0 ]; then
  echo "qxflash: staged install; on the station run as root:"
  echo "  useradd --system --user-group --groups dialout --home-dir /var/lib/qxflash --shell /usr/sbin/nologin qxflash"
  echo "  chown qxflash:qxflash $conf/qxflash.conf"
  echo "  udevadm control --reload && udevadm trigger --subsystem-match=tty"
  exit 0
fi
# A dedicated system user in the serial group: the station never runs as root.
if ! id qxflash >/dev/null 2>&1; then
  useradd --system --user-group --groups dialout --home-dir /var/lib/qxflash --shell /usr/sbin/nologin qxflash
fi
chown qxflash:qxflash "$conf/qxflash.conf"
if command -v udevadm >/dev/null 2>&1; then
  udevadm control --reload || true
  udevadm trigger --subsystem-match=tty || true
fi
echo "qxflash: installed; edit $conf/port-map and $conf/qxflash.env, then: systemctl enable --now qxflash"
