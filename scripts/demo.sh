#!/usr/bin/env bash
# The demo: a generated firmware container, emulated phones on pseudo-terminals, and the station host
# flashing them, with the long waits of a download scaled down. Everything stays in a temporary folder
# and on loopback.
set -euo pipefail
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
ports=${DEMO_PORTS:-1-4}
scale=${DEMO_TIME_SCALE:-0.01}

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
  "$bin/qxphone" --ports "$com_first-$com_last" --report "$work/phones.json" &
  phone_pid=$!
  # The phones publish their ports in the device folder; wait for them (bounded).
  for _ in $(seq 100); do
    [ -e "$QXFLASH_DEVICE_DIR/COM$com_last" ] && break
    sleep 0.1
  done
else
  echo "(the handset emulator is not built yet; the ports wait for phones that never come)"
fi

host_args=(--plugin "$bin/libqx512a.so" --dz "$dz" --ports "$ports" --phones 1 --wait-timeout on)
[ -n "${DEMO_HOST_ARGS:-}" ] && read -r -a extra <<<"$DEMO_HOST_ARGS" && host_args+=("${extra[@]}")
set +e
"$bin/qxflash" "${host_args[@]}"
rc=$?
set -e
echo "qxflash exit status: $rc"
if [ -n "$phone_pid" ]; then
  kill -TERM "$phone_pid" 2>/dev/null || true
  wait "$phone_pid" 2>/dev/null || true
  phone_pid=
  [ -f "$work/phones.json" ] && echo "phone report: $(head -c 2000 "$work/phones.json")"
fi
exit 0
