#!/usr/bin/env bash
# The pipelined write of a 64 MiB AMSS image through the Linux plug-in (qxflash) and through the Windows
# DLL under Wine (the C test host), each to one emulated phone on a pseudo-terminal with the same emulator
# settings, in turns: Linux, Windows, Linux, Windows, ... (BENCH_PAIRS pairs), so that a drift of the
# machine's speed hits both alike. For every run: the AMSS write's throughput (from the plug-in's log:
# "AMSS FLASHING" to the last packet of it) and the host process's CPU time per MiB of the whole download
# (under Wine also the share of the prefix's wineserver, which does part of the host's work). Then the
# Windows/Linux throughput ratio of every pair, and its median, minimum and maximum (the goal: at least 0.8
# in every pair).
#
#   scripts/bench-wine.sh [WIN_BUILD] [LINUX_BUILD]      environment: BENCH_MIB (64), BENCH_PAIRS (5),
#                                                        BENCH_KEEP=1
set -euo pipefail
win_build=$(cd "${1:-build-win32}" && pwd)
linux_build=$(cd "${2:-build}" && pwd)
mib=${BENCH_MIB:-64}
pairs=${BENCH_PAIRS:-5}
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
# A fresh server for the runs (see scripts/wine-tests.sh), kept up between them.
wineserver -k
wineserver -w
wineserver -f -p >"$work/wineserver.log" 2>&1 &
server_pid=$!
# Wine programs find the server by its socket, in a folder named after the prefix's device and inode.
socket=$(printf '/tmp/.wine-%d/server-%x-%x/socket' "$(id -u)" "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
cp "$win_build/bin/qx512a.dll" "$win_build/bin/wine_host.exe" "$work/"
export QXFLASH_CONFIG=/dev/null QXFLASH_LOG_VIEWER= QXFLASH_TIME_SCALE=0.02

# amss_seconds LOG: seconds from "AMSS FLASHING" to the next finalize, from the log's time stamps.
amss_seconds() {
  awk '
    function ms(t) { split(substr(t, 2, 12), a, ":"); return ((a[1] * 60 + a[2]) * 60 + a[3]) * 1000 + a[4] }
    /AMSS FLASHING/ { start = ms($1) }
    start && /Last packet sequence/ { printf "%.3f\n", (ms($1) - start) / 1000; exit }' "$1"
}

# CPU seconds a process has used so far (user + system), from /proc.
proc_cpu() {
  local ticks; ticks=$(getconf CLK_TCK)
  awk -v t="$ticks" '{ print ($14 + $15) / t }' "/proc/$1/stat" 2>/dev/null || echo 0
}

run() {  # run NAME: flashes one phone on COM41, prints "seconds host-cpu server-cpu"
  local name=$1 dir="$work/$1"
  rm -rf "$dir"
  mkdir -p "$dir/dev"
  ln -sfn "$dir/dev/COM41" "$WINEPREFIX/dosdevices/com41"
  local cpu_file="$dir/cpu" server0=0
  if [ "${name%-*}" = linux ]; then
    # A copy of qxflash in the run's folder: the plug-in's log goes beside the host executable.
    cp "$linux_build/bin/qxflash" "$dir/qxflash"
    (cd "$dir" && QXFLASH_DEVICE_DIR="$dir/dev" /usr/bin/time -f '%U %S' -o "$cpu_file" \
      "$dir/qxflash" --plugin "$linux_build/bin/libqx512a.so" --dz "$work/big.dz" --ports 1-1 \
      --phones 1 --plain --no-results-db >"$dir/host.out" 2>&1; touch "$dir/done") &
    # The phone comes once the station waits: one already on the port would have to leave first.
    for _ in $(seq 600); do grep -q 'loaded' "$dir/host.out" 2>/dev/null && break; sleep 0.1; done
    sleep 0.5
  else
    cp "$work/qx512a.dll" "$work/wine_host.exe" "$dir/"
    [ -n "$server_pid" ] && server0=$(proc_cpu "$server_pid")
    (cd "$dir" && QXFLASH_DEVICE_DIR="$(winpath "$dir/dev")" /usr/bin/time -f '%U %S' -o "$cpu_file" \
      wine "$dir/wine_host.exe" flash "$(winpath "$dir/qx512a.dll")" "$(winpath "$work/big.dz")" \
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
  local server=0
  [ "${name%-*}" != linux ] && [ -n "$server_pid" ] && server=$(awk -v a="$server0" -v b="$(proc_cpu "$server_pid")" 'BEGIN { print b - a }')
  local log
  if [ "${name%-*}" = linux ]; then log="$dir/qxflash_log.txt"; else log="$dir/wine_host_log.txt"; fi
  local secs; secs=$(amss_seconds "$log")
  echo "${secs:-nan} $(awk '{print $1 + $2}' "$cpu_file") $server"
}

results="$work/results.txt"
: >"$results"
for i in $(seq "$pairs"); do
  read -r lin_s lin_cpu _ < <(run "linux-$i")
  read -r win_s win_cpu win_server < <(run "windows-$i")
  echo "$i $lin_s $lin_cpu $win_s $win_cpu $win_server" >>"$results"
  awk -v mib="$mib" -v i="$i" -v ls="$lin_s" -v lc="$lin_cpu" -v ws="$win_s" -v wc="$win_cpu" -v sc="$win_server" 'BEGIN {
    printf "pair %d  Linux %.2f s %.1f MiB/s CPU %.3f s/MiB | Windows %.2f s %.1f MiB/s CPU %.3f s/MiB (+ wineserver %.3f) | ratio %.2f\n",
      i, ls, mib / ls, lc / mib, ws, mib / ws, wc / mib, sc / mib, ls / ws }'
done
# Median, minimum and maximum of a column of the results.
stats() { cut -d' ' -f"$1" "$results" | sort -g | awk '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%s %s %s\n", m, v[1], v[NR] }'; }
awk '{ print $1, $2 / $4 }' "$results" >"$work/ratios.txt"
read -r r_med r_min r_max < <(cut -d' ' -f2 "$work/ratios.txt" | sort -g | awk '{ v[NR] = $1 } END {
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%s %s %s\n", m, v[1], v[NR] }')
read -r ls_med _ < <(stats 2)
read -r lc_med lc_min lc_max < <(stats 3)
read -r ws_med _ < <(stats 4)
read -r wc_med wc_min wc_max < <(stats 5)
read -r sc_med _ < <(stats 6)
awk -v mib="$mib" -v n="$pairs" -v rm="$r_med" -v rmin="$r_min" -v rmax="$r_max" -v ls="$ls_med" -v ws="$ws_med" \
    -v lc="$lc_med" -v lcmin="$lc_min" -v lcmax="$lc_max" -v wc="$wc_med" -v wcmin="$wc_min" -v wcmax="$wc_max" \
    -v sc="$sc_med" 'BEGIN {
  printf "AMSS %d MiB, %d pairs  Linux: median %.2f s, %.1f MiB/s, host CPU %.3f s/MiB (%.3f-%.3f)\n", mib, n, ls, mib / ls, lc / mib, lcmin / mib, lcmax / mib
  printf "AMSS %d MiB, %d pairs  Windows under Wine: median %.2f s, %.1f MiB/s, host CPU %.3f s/MiB (%.3f-%.3f), wineserver %.3f s/MiB\n", mib, n, ws, mib / ws, wc / mib, wcmin / mib, wcmax / mib, sc / mib
  printf "Windows / Linux throughput per pair: median %.2f, min %.2f, max %.2f (goal: at least 0.8 in every pair)\n", rm, rmin, rmax
}'
