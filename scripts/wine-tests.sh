#!/usr/bin/env bash
# The Windows DLL under Wine against the emulator. One Wine prefix for the whole run, in a temporary
# folder that is removed at the end (with the prefix's own wineserver stopped). Runs:
#   1. the Windows unit tests (GoogleTest, cross-compiled) and the binary-interface test of the C host;
#   2. four phones in mode 1 with host type 21, then with host type 20;
#   3. the port box transport (the DLL's Winsock server) with four phones and the AT boot check;
#   4. failure roads: a cable pull during the AMSS write and a refused partition table, each followed by
#      a good phone on the same port; DeleteDll with the phone attached and its port open;
#   5. 50 phones in a row on one port: handle and thread counts flat.
#
#   scripts/wine-tests.sh [WIN_BUILD] [LINUX_BUILD]     (defaults build-win32 and build)
#   environment: WINE_TESTS="unit interface mode1 box faults many" picks the parts; WINE_KEEP=1 keeps the
#   folder; WINE_TIME_SCALE (0.05) scales the download's fixed waits.
set -euo pipefail
win_build=$(cd "${1:-build-win32}" && pwd)
linux_build=$(cd "${2:-build}" && pwd)
parts=${WINE_TESTS:-unit interface mode1 box faults many}
scale=${WINE_TIME_SCALE:-0.05}
dll="$win_build/bin/qx512a.dll"
host="$win_build/bin/wine_host.exe"
for f in "$dll" "$host" "$linux_build/bin/qxphone" "$linux_build/bin/qxdz"; do
  [ -e "$f" ] || { echo "wine-tests: $f is missing (make windows, make build)" >&2; exit 1; }
done
command -v wine >/dev/null || { echo "wine-tests: wine is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/qxflash-wine.XXXXXX)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win32
phone_pid=
cleanup() {
  if [ -n "$phone_pid" ]; then kill -TERM "$phone_pid" 2>/dev/null || true; wait "$phone_pid" 2>/dev/null || true; fi
  # Only this run's wineserver: the prefix is ours.
  wineserver -k 2>/dev/null || true
  if [ "${WINE_KEEP:-0}" = 1 ]; then echo "wine-tests: files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT INT TERM

# A path of the work folder as Wine sees it (drive Z: is the root).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

start=$(date +%s)
wineboot -i >"$work/wineboot.log" 2>&1
# Windows without a display: Wine's null graphics driver still creates (hidden) windows.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
echo "wine-tests: prefix ready in $(( $(date +%s) - start )) s"

cp "$dll" "$host" "$work/"
"$linux_build/bin/qxdz" demo "$work/fw.dz" >/dev/null
export QXFLASH_CONFIG=/dev/null QXFLASH_LOG_VIEWER= QXFLASH_TIME_SCALE="$scale"
# A block of TCP ports of its own for the box link and the box's reset service, taken with the lock files
# the C++ tests use, so that runs at the same time on this machine never meet.
for i in $(seq 0 109); do
  base=$(( 10000 + (($$ + i) % 110) * 200 ))
  exec {port_lock}>"/tmp/qxtest-ports-$base.lock"
  if flock -n "$port_lock"; then break; fi
  exec {port_lock}>&-
done
export QXFLASH_BOX_PORT_BASE=$base QXFLASH_BOX_RESET_PORT=$((base + 150))
failed=0
pass() { echo "wine-tests: PASS $1"; }
fail() { echo "wine-tests: FAIL $1"; failed=1; }

# run_station NAME "HOST ARGS" "PHONE ARGS" FIRST LAST: the C host flashes; qxphone is started once the
# host's workers wait (a phone already on the port would first have to leave it).
run_station() {
  local name=$1 host_args=$2 phone_args=$3 first=$4 last=$5
  local dir="$work/$name"
  mkdir -p "$dir/dev"
  for com in $(seq $((first + 40)) $((last + 40))); do
    ln -sfn "$dir/dev/COM$com" "$WINEPREFIX/dosdevices/com$com"
    ln -sfn "$dir/dev/COM$((com + 100))" "$WINEPREFIX/dosdevices/com$((com + 100))"
  done
  rm -f "$dir/ready"
  local t0; t0=$(date +%s)
  (cd "$dir" && QXFLASH_TIME_SCALE="${STATION_SCALE:-$scale}" QXFLASH_DEVICE_DIR="$(winpath "$dir/dev")" timeout 900 wine "$work/wine_host.exe" flash \
      "$(winpath "$work/qx512a.dll")" "$(winpath "${STATION_DZ:-$work/fw.dz}")" --ports "$first-$last" \
      --ready "$(winpath "$dir/ready")" --log "$(winpath "$dir/notes.txt")" $host_args \
      >"$dir/host.out" 2>"$dir/host.err"; echo $? >"$dir/host.rc") &
  local host_job=$!
  for _ in $(seq 600); do [ -e "$dir/ready" ] && break; sleep 0.1; done
  # Words of the phone arguments hold '@' where a fault rule has a blank.
  local phone_argv=()
  for w in $phone_args; do phone_argv+=("${w//@/ }"); done
  # The emulator's operator swaps a phone the host has finished with (left alone longer than the longest
  # wait of a download), leaving the port empty long enough for the plug-in's 1-second polls to see it.
  "$linux_build/bin/qxphone" --ports "$((first + 40))-$((last + 40))" --device-dir "$dir/dev" \
    --time-scale "${STATION_SCALE:-$scale}" --swap-idle 150000 --swap-gap "${SWAP_GAP:-5000}" --report "$dir/phones.json" --verify-against "${STATION_DZ:-$work/fw.dz}" "${phone_argv[@]}" \
    >"$dir/phones.out" 2>&1 &
  phone_pid=$!
  wait "$host_job" || true
  kill -TERM "$phone_pid" 2>/dev/null || true
  wait "$phone_pid" 2>/dev/null || true
  phone_pid=
  cat "$dir/host.out"
  grep -h 'verdict' "$dir/phones.out" || true
  echo "wine-tests: $name took $(( $(date +%s) - t0 )) s"
  [ "$(cat "$dir/host.rc")" = 0 ]
}

# verdicts_ok NAME N: the emulator judged N phones OK and none failed (a phone that was on its port
# before the host waited is the previous one: it counts as not served, and its successor is flashed).
verdicts_ok() {
  local out="$work/$1/phones.out" n=$2
  local ok; ok=$(grep -c 'verdict .*: OK' "$out" || true)
  ! grep -q 'verdict .*FAILED' "$out" && [ "$ok" = "$n" ]
}

# phone_ok NAME COM N: the emulator judged the COM port's N-th phone (from 1) OK.
phone_ok() { grep -q "verdict COM$2 phone $3 .*: OK" "$work/$1/phones.out"; }

for part in $parts; do
  case $part in
    unit)
      # The container the Linux build made, and the digests of what the Linux build extracts from it.
      "$linux_build/bin/qxdz" extract "$work/fw.dz" "$work/extracted" >/dev/null
      QX_TEST_IMAGE_MD5S=$(cd "$work/extracted" && md5sum -- * | cut -d' ' -f1 | tr '\n' ' ')
      export QX_TEST_IMAGE_MD5S QX_TEST_DZ; QX_TEST_DZ=$(winpath "$work/fw.dz")
      # The serial test's line: a pseudo-terminal as COM200, echoed and finally closed by its peer.
      rm -f "$work/pty-close"
      python3 "$(dirname "$0")/../tests/win32/pty_peer.py" "$WINEPREFIX/dosdevices/com200" "$work/pty-close" \
        >"$work/pty-peer.out" 2>&1 &
      pty_pid=$!
      for _ in $(seq 100); do grep -q ready "$work/pty-peer.out" 2>/dev/null && break; sleep 0.1; done
      export QX_TEST_PTY_COM=200 QX_TEST_PTY_CLOSE; QX_TEST_PTY_CLOSE=$(winpath "$work/pty-close")
      for t in "$win_build"/bin/*_wintest.exe; do
        [ -e "$t" ] || continue
        if (cd "$work" && wine "$t" --gtest_brief=1 >"$work/$(basename "$t").out" 2>&1); then
          pass "$(basename "$t")"
        else
          cat "$work/$(basename "$t").out"; fail "$(basename "$t")"
        fi
      done
      kill "$pty_pid" 2>/dev/null || true
      wait "$pty_pid" 2>/dev/null || true ;;
    interface)
      if (cd "$work" && wine "$work/wine_host.exe" interface "$(winpath "$work/qx512a.dll")"); then
        pass interface; else fail interface; fi ;;
    mode1)
      for ht in 21 20; do
        if run_station "mode1-ht$ht" "--host-type $ht" "" 1 4 && verdicts_ok "mode1-ht$ht" 4; then
          pass "4 phones, mode 1, host type $ht"; else fail "4 phones, mode 1, host type $ht"; fi
      done ;;
    box)
      # The box transport; the host type 20 runs the AT boot check.
      if SWAP_GAP=50000 run_station box "--mode 2 --host-type 20" "--box" 1 4 && verdicts_ok box 4; then
        pass "4 phones, port box"; else fail "4 phones, port box"; fi ;;
    faults)
      if run_station faults "--phones 2 --expect 41:0:4010 --expect 42:0:1002" \
          "--fault cable-pull@mode=dload@match=5010@skip=3@com=41@phone=0 --fault refuse-partition@mode=dload@count=0@com=42@phone=0" 1 2 \
          && phone_ok faults 41 2 && phone_ok faults 42 2; then
        pass "cable pull and refused partition table"; else fail "cable pull and refused partition table"; fi
      if run_station delete-open "--delete-open 1" "" 1 1; then
        pass "DeleteDll with the port open"; else fail "DeleteDll with the port open"; fi ;;
    many)
      # The 50 phones are about the plug-in's resources, not its waits or its bytes: a faster clock and a
      # container whose images are 64 KiB each (partition table and module image as they are). The port
      # stays empty for 0.5 s between two phones, several of the plug-in's listings on a loaded machine.
      "$linux_build/bin/qxdz" extract "$work/fw.dz" "$work/small" >/dev/null
      for f in amss.mbn efs.mbn logo.bin dbl.mbn fsbl.mbn osbl.mbn; do truncate -s 65536 "$work/small/$f"; done
      (cd "$work/small" && "$linux_build/bin/qxdz" pack "$work/small.dz" --model QX512A --version 4 \
        "PARTITION TBL=partition.mbn" AMSS=amss.mbn EFS_GANG=efs.mbn "FLEXIBLE LOGO=logo.bin" DBL=dbl.mbn \
        FSBL=fsbl.mbn OSBL=osbl.mbn MODULE=module.img >/dev/null)
      if STATION_DZ="$work/small.dz" STATION_SCALE=0.01 SWAP_GAP=50000 run_station many "--phones 50" "" 1 1 && verdicts_ok many 50; then
        pass "50 phones in a row"; else fail "50 phones in a row"; fi ;;
    *) echo "wine-tests: unknown part $part" >&2; exit 2 ;;
  esac
done
echo "wine-tests: all parts took $(( $(date +%s) - start )) s"
exit $failed
