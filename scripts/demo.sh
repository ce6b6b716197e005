#!/usr/bin/env bash
# The demo: a generated firmware container, four emulated phones on pseudo-terminals, and the station
# host flashing them through the whole download, with the long waits scaled down so that the run takes
# well under a minute. Ends with a summary per phone: the host's result, the phone's identity, the time
# the download took, and the emulator's verdict (the phone holds exactly the container's images and its
# own calibration). Everything stays in a temporary folder and on loopback.
#
#   scripts/demo.sh [BUILD]    environment: DEMO_PORTS (1-4), DEMO_TIME_SCALE (0.1), DEMO_LINK_RATE
#                              (1200000 bytes per second of emulated time), DEMO_KEEP=1 keeps the folder
set -euo pipefail
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
ports=${DEMO_PORTS:-1-4}
scale=${DEMO_TIME_SCALE:-0.1}
rate=${DEMO_LINK_RATE:-1200000}

for tool in qxdz qxphone qxflash libqx512a.so; do
  [ -e "$bin/$tool" ] || { echo "demo: $bin/$tool is missing; build first (make build)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/qxflash-demo.XXXXXX)
phone_pid=
cleanup() {
  if [ -n "$phone_pid" ]; then kill -TERM "$phone_pid" 2>/dev/null || true; wait "$phone_pid" 2>/dev/null || true; fi
  if [ "${DEMO_KEEP:-0}" = 1 ]; then echo "demo: files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT INT TERM

export QXFLASH_CONFIG=/dev/null
export QXFLASH_DEVICE_DIR="$work/dev"
export QXFLASH_TIME_SCALE="$scale"
export QXFLASH_LOG_VIEWER=
mkdir -p "$QXFLASH_DEVICE_DIR"
# The plug-in writes its NV backup files into the current folder.
cd "$work"

echo "qxflash demo: work folder $work, time scale $scale (a 140 s wait takes $(awk "BEGIN{print 140*$scale}") s)"
dz="$work/firmware.dz"
"$bin/qxdz" demo "$dz"
"$bin/qxdz" list "$dz"

com_first=$(( ${ports%-*} + 40 ))
com_last=$(( ${ports#*-} + 40 ))
# The phones are plugged in once the station says every port waits for them (its ready file), as an
# operator would: a phone that is already on the port when a port starts counts as the previous one and
# must leave first. The emulator is started by this script, so its pid is the one stopped below.
ready="$work/ready"
( while [ ! -e "$ready" ]; do
    [ -e "$work/host.done" ] && exit 0
    sleep 0.05
  done
  exec "$bin/qxphone" --ports "$com_first-$com_last" --link-rate "$rate" --latency 1 \
    --report "$work/phones.json" --verify-against "$dz" >"$work/phones.out" 2>&1 ) &
phone_pid=$!

results="$work/results.jsonl"
set +e
"$bin/qxflash" --plugin "$bin/libqx512a.so" --dz "$dz" --ports "$ports" --phones 1 --results "$results" \
  --results-db "$work/results.sqlite" --ready-file "$ready" \
  ${DEMO_HOST_ARGS:-}
rc=$?
set -e
touch "$work/host.done"
kill -TERM "$phone_pid" 2>/dev/null || true
wait "$phone_pid" 2>/dev/null
phone_rc=$?
phone_pid=

# One results line per phone: {"port":1,"com":41,"phone":1,"identity":..,"info0":..,"info1":..,
# "start":"...","end":"...","result":"OK","error":""}.
field() { sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p" <<<"$2"; }
echo
echo "=== Summary (time scale $scale) ==="
ok=0
total=0
if [ -f "$results" ]; then
  while IFS= read -r line; do
    total=$((total + 1))
    com=$(sed -n 's/.*"com":\([0-9]*\).*/\1/p' <<<"$line")
    result=$(field result "$line")
    error=$(field error "$line")
    identity=$(field info0 "$line")
    info1=$(field info1 "$line")
    [ -n "$info1" ] && identity="$identity $info1"
    [ -n "$identity" ] || identity=$(field identity "$line")
    start=$(field start "$line")
    end=$(field end "$line")
    secs=$(awk -v a="$(date -d "$start" +%s.%N 2>/dev/null || echo 0)" -v b="$(date -d "$end" +%s.%N 2>/dev/null || echo 0)" \
      'BEGIN{printf "%.1f", b - a}')
    [ "$result" = OK ] && ok=$((ok + 1))
    printf 'COM%s  %-8s %-34s %6s s%s\n' "$com" "$result" "$identity" "$secs" "${error:+  ($error)}"
  done <"$results"
fi
echo "host: $ok of $total phones OK (qxflash exit status $rc)"
grep '^qxphone: verdict' "$work/phones.out" | sed 's/^qxphone: verdict /emulator: /' || echo "emulator: no verdict (see $work/phones.out)"
if [ "$rc" = 0 ] && [ "$phone_rc" = 0 ] && [ "$ok" -gt 0 ]; then
  echo "demo: every phone flashed and verified"
else
  echo "demo: not every phone ended OK (host $rc, emulator $phone_rc)"
  exit 1
fi
