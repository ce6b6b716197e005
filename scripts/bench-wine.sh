#!/usr/bin/env bash
# The pipelined write of a 64 MiB AMSS image, once through the Linux plug-in (qxflash) and once through the
# Windows DLL under Wine (the C test host), each to one emulated phone on a pseudo-terminal with the same
# emulator settings. Prints the AMSS write's throughput (from the plug-in's log: "AMSS FLASHING" to the
# last packet of it) and the host process's CPU time per MiB of the whole download, and the Windows/Linux
# ratio of the throughputs (the goal is at least 0.8).
#
#   scripts/bench-wine.sh [WIN_BUILD] [LINUX_BUILD]      environment: BENCH_MIB (64), BENCH_KEEP=1
set -euo pipefail
win_build=$(cd "${1:-build-win32}" && pwd)
linux_build=$(cd "${2:-build}" && pwd)
mib=${BENCH_MIB:-64}
work=$(mktemp -d /tmp/qxflash-winbench.XXXXXX)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win32
phone_pid=
cleanup() {
  if [ -n "$phone_pid" ]; then kill -TERM "$phone_pid" 2>/dev/null || true; wait "$phone_pid" 2>/dev/null || true; fi
  wineserver -k 2>/dev/null || true
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "bench-wine: files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT INT TERM
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# The demo container with its AMSS replaced by MIB MiB of random bytes.
"$linux_build/bin/qxdz" demo "$work/demo.dz" >/dev/null
"$linux_build/bin/qxdz" extract "$work/demo.dz" "$work/img" >/dev/null
head -c $((mib * 1048576)) /dev/urandom >"$work/img/amss.mbn"
(cd "$work/img" && "$linux_build/bin/qxdz" pack "$work/big.dz" --model QX512A --version 4 --level 1 \
  "PARTITION TBL=partition.mbn" AMSS=amss.mbn EFS_GANG=efs.mbn "FLEXIBLE LOGO=logo.bin" DBL=dbl.mbn \
  FSBL=fsbl.mbn OSBL=osbl.mbn MODULE=module.img >/dev/null)

wineboot -i >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
cp "$win_build/bin/qx512a.dll" "$win_build/bin/wine_host.exe" "$work/"
export QXFLASH_CONFIG=/dev/null QXFLASH_LOG_VIEWER= QXFLASH_TIME_SCALE=0.02

# amss_seconds LOG: seconds from "AMSS FLASHING" to the next finalize, from the log's time stamps.
amss_seconds() {
  awk '
    function ms(t) { split(substr(t, 2, 12), a, ":"); return ((a[1] * 60 + a[2]) * 60 + a[3]) * 1000 + a[4] }
    /AMSS FLASHING/ { start = ms($1) }
    start && /Last packet sequence/ { printf "%.3f\n", (ms($1) - start) / 1000; exit }' "$1"
}

run() {  # run NAME: flashes one phone on COM41, prints "seconds cpu"
  local name=$1 dir="$work/$1"
  mkdir -p "$dir/dev"
  ln -sfn "$dir/dev/COM41" "$WINEPREFIX/dosdevices/com41"
  rm -f "$dir/ready"
  local cpu_file="$dir/cpu"
  if [ "$name" = linux ]; then
    # A copy of qxflash in the run's folder: the plug-in's log goes beside the host executable.
    cp "$linux_build/bin/qxflash" "$dir/qxflash"
    (cd "$dir" && QXFLASH_DEVICE_DIR="$dir/dev" /usr/bin/time -f '%U %S' -o "$cpu_file" \
      "$dir/qxflash" --plugin "$linux_build/bin/libqx512a.so" --dz "$work/big.dz" --ports 1-1 \
      --phones 1 --plain --no-results-db >"$dir/host.out" 2>&1; touch "$dir/done") &
    # The phone comes once the station waits: one already on the port would have to leave first.
    for _ in $(seq 600); do grep -q 'loaded' "$dir/host.out" 2>/dev/null && break; sleep 0.1; done
    sleep 0.5
  else
    (cd "$dir" && QXFLASH_DEVICE_DIR="$(winpath "$dir/dev")" /usr/bin/time -f '%U %S' -o "$cpu_file" \
      wine "$work/wine_host.exe" flash "$(winpath "$work/qx512a.dll")" "$(winpath "$work/big.dz")" \
      --ports 1-1 --ready "$(winpath "$dir/ready")" >"$dir/host.out" 2>&1; touch "$dir/done") &
    for _ in $(seq 600); do [ -e "$dir/ready" ] && break; sleep 0.1; done
  fi
  local job=$!
  # No RAM download offered: the phone takes AMSS through the pipelined write (its default form).
  "$linux_build/bin/qxphone" --ports 41 --device-dir "$dir/dev" --time-scale 0.02 --set param-flags=0 \
    >"$dir/phone.out" 2>&1 &
  phone_pid=$!
  wait "$job" || true
  kill -TERM "$phone_pid" 2>/dev/null || true
  wait "$phone_pid" 2>/dev/null || true
  phone_pid=
  local log
  if [ "$name" = linux ]; then log="$dir/qxflash_log.txt"; else log="$work/wine_host_log.txt"; fi
  cp "$log" "$dir/plugin_log.txt"
  local secs; secs=$(amss_seconds "$dir/plugin_log.txt")
  echo "${secs:-nan} $(awk '{print $1 + $2}' "$cpu_file")"
}

read -r lin_s lin_cpu < <(run linux)
read -r win_s win_cpu < <(run windows)
awk -v mib="$mib" -v ls="$lin_s" -v lc="$lin_cpu" -v ws="$win_s" -v wc="$win_cpu" 'BEGIN {
  printf "AMSS %d MiB  Linux: %.2f s, %.2f MiB/s, host CPU %.3f s/MiB\n", mib, ls, mib / ls, lc / mib
  printf "AMSS %d MiB  Windows under Wine: %.2f s, %.2f MiB/s, host CPU %.3f s/MiB\n", mib, ws, mib / ws, wc / mib
  printf "Windows / Linux throughput: %.2f (goal: at least 0.8)\n", ls / ws
}'
