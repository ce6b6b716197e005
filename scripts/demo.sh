#!/usr/bin/env bash
# The demo: a generated firmware container, emulated phones on pseudo-terminals, and the station host
# flashing them, with the long waits of a download scaled down. Everything stays in a temporary folder
# and on loopback.
set -euo pipefail
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
ports=${DEMO_PORTS:-1-4}
scale=${DEMO_TIME_SCALE:-0.05}

work=$(mktemp -d /tmp/qxflash-demo.XXXXXX)
phone_pid=
cleanup() {
  if [ -n "$phone_pid" ]; then kill -TERM "$phone_pid" 2>/dev/null || true; wait "$phone_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

export QXFLASH_CONFIG=/dev/null
export QXFLASH_DEVICE_DIR="$work/dev"
export QXFLASH_TIME_SCALE="$scale"
export QXFLASH_LOG_VIEWER=
mkdir -p "$QXFLASH_DEVICE_DIR"

echo "qxflash demo: work folder $work, time scale $scale"
dz="$work/firmware.dz"
if [ -x "$bin/qxdz" ]; then
  "$bin/qxdz" demo "$dz"
  "$bin/qxdz" list "$dz"
else
  echo "(the container tool is not built yet; the host runs without firmware)"
  : > "$dz"
fi

com_first=$(( ${ports%-*} + 40 ))
com_last=$(( ${ports#*-} + 40 ))
if [ -x "$bin/qxphone" ]; then
  # The phones are plugged in once the station waits for them, as an operator would: a phone that is
  # already on the port when a port starts counts as the previous one and must leave first.
  ( sleep 0.3; exec "$bin/qxphone" --ports "$com_first-$com_last" --report "$work/phones.json" ) &
  phone_pid=$!
else
  echo "(the handset emulator is not built yet; the ports wait for phones that never come)"
fi

# Until the download procedures are built the host identifies the phones without flashing them. Host
# type 20 makes the port instance read both identities (factory information and IMEI) for the port lines.
host_args=(--plugin "$bin/libqx512a.so" --dz "$dz" --ports "$ports" --phones 1 --wait-timeout on
           --results-db "$work/results.sqlite" ${DEMO_HOST_ARGS---identify-only --host-type 20})
set +e
"$bin/qxflash" "${host_args[@]}"
rc=$?
set -e
echo "qxflash exit status: $rc"
[ -f "$work/results.sqlite" ] && "$bin/qxflash" results --results-db "$work/results.sqlite"
if [ -n "$phone_pid" ]; then
  kill -TERM "$phone_pid" 2>/dev/null || true
  wait "$phone_pid" 2>/dev/null || true
  phone_pid=
  [ -f "$work/phones.json" ] && echo "phone report: $work/phones.json ($(wc -c <"$work/phones.json") bytes)"
fi
exit 0
