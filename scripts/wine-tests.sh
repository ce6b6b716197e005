#!/usr/bin/env bash
# The Windows DLL under Wine against the emulator. One Wine prefix for the whole run, in a temporary
# folder that is removed at the end (with the prefix's own wineserver stopped). Legs:
#   unit       the Windows unit tests (GoogleTest, cross-compiled), each program a leg of its own;
#   interface  the binary-interface test of the C host;
#   mode1      four phones in mode 1 with host type 21, and four with host type 20;
#   box        the port box transport (the DLL's Winsock server) with four phones and the AT boot check;
#   faults     a cable pull during the AMSS write and a refused partition table, each followed by a good
#              phone on the same port; DeleteDll with the phone attached and its port open;
#   many       50 phones in a row on one port: handle and thread counts flat.
# The legs run at the same time: each has COM ports (and so box TCP ports) of its own and a copy of the
# DLL and the host in its own folder (so its own plug-in log), and they share only the prefix. Most of a
# leg is waiting for the emulated phones, so on a small machine they overlap well.
#
# Every leg is bounded: it runs as a process group of its own, each program it starts (a Wine program, an
# emulator, a helper) is ended when the leg's time is up, with a FAIL line that names the leg and the
# program, and a leg still running a little later is ended with its whole group. A hung leg fails the run;
# the legs beside it go on, and the prefix's wineserver is ended at the end as always.
# A leg that writes nothing for WINE_STALL_SECS (60; its log and the files of its folders: the plug-in's
# log, the host's output; not the emulator's) stalled: its log gets, once, every thread of its programs
# (comm, wchan, system call, state and CPU), the tail of the plug-in's log and a winedbg backtrace of every
# thread of its Wine programs, and the leg fails: a leg silent for that long is broken, whatever it does
# after the debugger's attach. Its bound stays as it is.
#
#   scripts/wine-tests.sh [WIN_BUILD] [LINUX_BUILD]     (defaults build-win32 and build)
#   environment: WINE_TESTS="unit interface mode1 box faults many" picks the legs; WINE_SERIAL=1 runs them
#   one after another; WINE_KEEP=1 keeps the folder; WINE_TIME_SCALE (0.05) scales the download's waits;
#   WINE_LEG_TIMEOUT (360) is each leg's bound in seconds (the prefix's set-up has 180 s); WINE_STALL_SECS
#   (60) the time without output after which a leg's state is written.
set -euo pipefail
win_build=$(cd "${1:-build-win32}" && pwd)
linux_build=$(cd "${2:-build}" && pwd)
parts=${WINE_TESTS:-unit interface mode1 box faults many}
scale=${WINE_TIME_SCALE:-0.05}
leg_timeout=${WINE_LEG_TIMEOUT:-360}
stall_secs=${WINE_STALL_SECS:-60}
dll="$win_build/bin/qx512a.dll"
host="$win_build/bin/wine_host.exe"
for f in "$dll" "$host" "$linux_build/bin/qxphone" "$linux_build/bin/qxdz"; do
  [ -e "$f" ] || { echo "wine-tests: $f is missing (make windows, make build)" >&2; exit 1; }
done
command -v wine >/dev/null || { echo "wine-tests: wine is not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/qxflash-wine.XXXXXX)
export WINEPREFIX="$work/prefix" WINEDEBUG=${WINE_DEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win32
declare -A leg_pid=()  # legs running: leg name -> pid, which is also the leg's process group
# end_group PGID: ends every process of a leg's group (TERM, then KILL for what is left after 5 s).
end_group() {
  kill -TERM -- "-$1" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 -- "-$1" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$1" 2>/dev/null || true
}
declare -A dump_pid=()  # state dumps of stalled legs running: leg name -> pid (a process group too)
cleanup() {
  local leg
  for leg in "${!leg_pid[@]}"; do end_group "${leg_pid[$leg]}"; done
  for leg in "${!dump_pid[@]}"; do end_group "${dump_pid[$leg]}"; done
  for leg in "${!leg_pid[@]}"; do wait "${leg_pid[$leg]}" 2>/dev/null || true; done
  # Only this run's wineserver (and the Wine processes it serves): the prefix is ours.
  wineserver -k 2>/dev/null || true
  if [ "${WINE_KEEP:-0}" = 1 ]; then echo "wine-tests: files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT INT TERM

# A path of the work folder as Wine sees it (drive Z: is the root).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

start=$EPOCHSECONDS
# setup STEP...: one step of the prefix's set-up, within 180 s for all of them (then the run fails).
setup_deadline=$(( start + 180 ))
setup() {
  local rc=0
  timeout -k 5 $(( setup_deadline > EPOCHSECONDS ? setup_deadline - EPOCHSECONDS : 1 )) "$@" || rc=$?
  if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
    echo "wine-tests: FAIL prefix set-up: '$*' did not end within 180 s; it was ended" >&2
    exit 1
  fi
  return "$rc"
}
# The menu builder (desktop menus and file types in the home folder) has nothing to do in a test prefix.
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe=d"
setup wineboot -i >"$work/wineboot.log" 2>&1
# Windows without a display: Wine's null graphics driver still creates (hidden) windows.
setup wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
# The desktop process the first start left behind came up without a graphics driver, and a window made
# while it lingers waits 10 s for it. A fresh server starts it again with the null driver; that server
# stays up for the whole run (a restart between two legs costs seconds on a loaded machine). (Writing
# the driver into user.reg before the first start instead brought the 10 s wait back in one run of two.)
wineserver -k
setup wineserver -w
wineserver -p >"$work/wineserver.log" 2>&1
echo "wine-tests: prefix ready in $(( EPOCHSECONDS - start )) s"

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

# Inside a leg (see start_leg): leg_name, leg_deadline (epoch seconds) and fd 3, the leg's log.
# bounded WHAT COMMAND...: runs a program of the leg for at most the leg's time left; past that it is
# ended (TERM, then KILL 5 s later) and hung prints the FAIL line that names the leg and the program. The
# program stays in the leg's process group, so the leg's own end reaches whatever it started.
leg_left() { echo $(( leg_deadline > EPOCHSECONDS ? leg_deadline - EPOCHSECONDS : 1 )); }
# leg_folder DIR: a folder whose files the stall watch reads for the leg (see leg_written).
leg_folder() { echo "$1" >>"$work/$leg_name.dirs"; }
hung() {
  if [ "$1" = 124 ] || [ "$1" = 137 ]; then
    echo "wine-tests: FAIL $leg_name: $2 did not end within the leg's $leg_timeout s; it was ended" >&3
  fi
}
bounded() {
  local what=$1 rc=0
  shift
  timeout --foreground -k 5 "$(leg_left)" "$@" || rc=$?
  hung "$rc" "$what"
  return "$rc"
}

# run_station NAME "HOST ARGS" "PHONE ARGS" FIRST LAST: the C host flashes ports FIRST-LAST (COM40+FIRST
# on); qxphone is started once the host's workers wait (a phone already on the port would first have to
# leave it). STATION_DZ, STATION_SCALE, SWAP_IDLE and SWAP_GAP change the container and the waits.
run_station() {
  local name=$1 host_args=$2 phone_args=$3 first=$4 last=$5
  local dir="$work/$name"
  mkdir -p "$dir/dev"
  leg_folder "$dir"
  for com in $(seq $((first + 40)) $((last + 40))); do
    ln -sfn "$dir/dev/COM$com" "$WINEPREFIX/dosdevices/com$com"
    ln -sfn "$dir/dev/COM$((com + 100))" "$WINEPREFIX/dosdevices/com$((com + 100))"
  done
  # The plug-in's log goes beside the host, the emulator's beside the emulator: a copy of each per leg
  # keeps the legs' logs apart (and out of the build folder).
  cp "$dll" "$host" "$linux_build/bin/qxphone" "$dir/"
  rm -f "$dir/ready"
  local t0=$EPOCHSECONDS
  (cd "$dir" && QXFLASH_TIME_SCALE="${STATION_SCALE:-$scale}" QXFLASH_DEVICE_DIR="$(winpath "$dir/dev")" \
    bounded "the host (wine_host.exe flash)" wine "$dir/wine_host.exe" flash \
      "$(winpath "$dir/qx512a.dll")" "$(winpath "${STATION_DZ:-$work/fw.dz}")" --ports "$first-$last" \
      --ready "$(winpath "$dir/ready")" --log "$(winpath "$dir/notes.txt")" $host_args \
      >"$dir/host.out" 2>"$dir/host.err"; echo $? >"$dir/host.rc") &
  local host_job=$!
  # Until the host's workers wait, or the host has ended (or was ended) without getting there.
  while [ ! -e "$dir/ready" ] && kill -0 "$host_job" 2>/dev/null; do sleep 0.1; done
  local phone_rc=0
  if [ -e "$dir/ready" ]; then
    # Words of the phone arguments hold '@' where a fault rule has a blank.
    local phone_argv=()
    for w in $phone_args; do phone_argv+=("${w//@/ }"); done
    # The emulator's operator swaps a phone the host has finished with (left alone longer than the longest
    # wait of a download), leaving the port empty long enough for the plug-in's polls to see it.
    # 20 s past the host's bound, so a hung host is named alone. The emulator judges its phones when it is
    # told to stop (below): on a loaded machine that takes seconds, so KILL comes only 30 s after a TERM.
    timeout --foreground -k 30 $(( $(leg_left) + 20 )) "$dir/qxphone" --ports "$((first + 40))-$((last + 40))" \
      --device-dir "$dir/dev" --time-scale "${STATION_SCALE:-$scale}" --swap-idle "${SWAP_IDLE:-150000}" \
      --swap-gap "${SWAP_GAP:-5000}" --report "$dir/phones.json" --verify-against "${STATION_DZ:-$work/fw.dz}" \
      "${phone_argv[@]}" >"$dir/phones.out" 2>&1 &
    local phone_pid=$!
    wait "$host_job" || true
    kill -TERM "$phone_pid" 2>/dev/null || true
    wait "$phone_pid" 2>/dev/null || phone_rc=$?
    hung "$phone_rc" "the emulator (qxphone)"
  else
    wait "$host_job" || true
    echo "wine-tests: $name: the host ended before its ports were ready"
  fi
  cat "$dir/host.out"
  grep -h 'verdict' "$dir/phones.out" 2>/dev/null || true
  echo "wine-tests: $name took $(( EPOCHSECONDS - t0 )) s"
  [ "$(cat "$dir/host.rc")" = 0 ] || { failed_ports "$name" "$first" "$last"; return 1; }
}

# port_log NAME COM [PHONE]: the plug-in's log lines of port COM in the station NAME, its last 60 (of the
# host's PHONE-th phone from 0 when given: a phone's lines end with its final report), and the emulator's
# lines of the port from the first of those on (to the last, for a phone; at most 40), so that a failure
# can be read in the CI output alone.
port_log() {
  local log="$work/$1/wine_host_log.txt" lines
  [ -f "$log" ] || { echo "wine-tests: $1: no plug-in log ($log)"; return 0; }
  lines=$(tr -d '\r' <"$log" | awk -v tag="[COM$2]" -v phone="${3:--1}" '
    index($0, tag) { if (phone < 0 || n == phone) print; if ($0 ~ /TYPE_WPARAM_UPGRADE_(OK|ERROR)$/) ++n }' |
    tail -n 60)
  echo "wine-tests: $1: the plug-in's log of COM$2${3:+ for phone $3}, its last 60 lines:"
  sed 's/^/    /' <<<"$lines"
  echo "wine-tests: $1: the emulator's log of COM$2 from then on${3:+ until its end}:"
  # Both logs start a line with the local time, [HH:MM:SS:mmm].
  local to=""
  [ -z "${3:-}" ] || to=${lines##*$'\n'[} to=${to:0:12}
  awk -v tag="[COM$2]" -v from="${lines:1:12}" -v to="$to" '
    index($0, tag) && substr($0, 2, 12) >= from && (to == "" || substr($0, 2, 12) <= to)' \
    "$work/$1/qxphone_log.txt" 2>/dev/null | head -n 40 | sed 's/^/    /'
}

# failed_ports NAME FIRST LAST: the log of each phone the host's FAIL lines name (at most four), or of
# every port FIRST-LAST when none is named (a host that was ended).
failed_ports() {
  local named
  named=$(sed -n 's/^FAIL COM\([0-9]*\)\( phone \([0-9]*\)\)\?[: ].*/\1 \3/p' "$work/$1/host.out" | sort -u | head -4)
  if [ -n "$named" ]; then
    while read -r com phone; do port_log "$1" "$com" "$phone"; done <<<"$named"
  else
    for com in $(seq $(($2 + 40)) $(($3 + 40)) | head -4); do port_log "$1" "$com"; done
  fi
}

# verdicts_ok NAME N: the emulator judged N phones OK and none failed (a phone that was on its port
# before the host waited is the previous one: it counts as not served, and its successor is flashed).
verdicts_ok() {
  local out="$work/$1/phones.out" n=$2
  local ok; ok=$(grep -c 'verdict .*: OK' "$out" || true)
  ! grep -q 'verdict .*FAILED' "$out" && [ "$ok" = "$n" ] && return 0
  # The host saw no failure, the emulator did: the log of each port it names (at most four).
  for com in $(sed -n 's/^qxphone: verdict COM\([0-9]*\) .*FAILED.*/\1/p' "$out" | sort -u | head -4); do
    port_log "$1" "$com"
  done
  return 1
}

# phone_ok NAME COM N: the emulator judged the COM port's N-th phone (from 1) OK.
phone_ok() { grep -q "verdict COM$2 phone $3 .*: OK" "$work/$1/phones.out"; }

# check WHAT COMMAND...: one PASS or FAIL line; the status of the command.
check() {
  local what=$1; shift
  if "$@"; then echo "wine-tests: PASS $what"; else echo "wine-tests: FAIL $what"; return 1; fi
}

# ---- the legs (each returns non-zero when one of its checks failed) ----

# The container the Linux build made, and the digests of what the Linux build extracts from it.
leg_unit_container() {
  "$linux_build/bin/qxdz" extract "$work/fw.dz" "$work/extracted" >/dev/null
  QX_TEST_IMAGE_MD5S=$(cd "$work/extracted" && md5sum -- * | cut -d' ' -f1 | tr '\n' ' ')
  QX_TEST_DZ=$(winpath "$work/fw.dz")
  QX_TEST_IMAGE_MD5S=$QX_TEST_IMAGE_MD5S QX_TEST_DZ=$QX_TEST_DZ wintest container_wintest
}

leg_unit_platform() { wintest platform_wintest; }

# The serial test's line: a pseudo-terminal as COM200, echoed and finally closed by its peer.
leg_unit_serial() {
  rm -f "$work/pty-close"
  timeout --foreground -k 5 "$(leg_left)" python3 "$(dirname "$0")/../tests/win32/pty_peer.py" \
    "$WINEPREFIX/dosdevices/com200" "$work/pty-close" >"$work/pty-peer.out" 2>&1 &
  local pty_pid=$!
  for _ in $(seq 100); do grep -q ready "$work/pty-peer.out" 2>/dev/null && break; sleep 0.1; done
  local rc=0
  QX_TEST_PTY_COM=200 QX_TEST_PTY_CLOSE=$(winpath "$work/pty-close") wintest serial_wintest || rc=1
  kill "$pty_pid" 2>/dev/null || true
  wait "$pty_pid" 2>/dev/null || true
  return $rc
}

# wintest NAME: one GoogleTest program of the Windows build, in a folder of its own. Its whole output
# (a line per test as it starts and ends) shows the stall watch that it moves, and is printed on a failure.
wintest() {
  local t="$win_build/bin/$1.exe" dir="$work/$1"
  mkdir -p "$dir"
  leg_folder "$dir"
  if (cd "$dir" && bounded "$1.exe" wine "$t" >"$dir/out.txt" 2>&1); then
    echo "wine-tests: PASS $1.exe"
  else
    cat "$dir/out.txt"
    echo "wine-tests: FAIL $1.exe"
    return 1
  fi
}

leg_interface() {
  mkdir -p "$work/interface"
  leg_folder "$work/interface"
  cp "$dll" "$host" "$work/interface/"
  local rc=0
  check interface eval '(cd "$work/interface" && bounded "the host (wine_host.exe interface)" \
    wine "$work/interface/wine_host.exe" interface "$(winpath "$work/interface/qx512a.dll")")' || rc=1
  check "no thread-exit destructors in the DLL" no_thread_exit_destructors || rc=1
  return $rc
}

# The DLL destroys no thread-local object when a thread ends: the runtime of this build (POSIX thread model)
# can free a thread's storage before it runs those destructors, which then write into freed memory; the
# heap breaks, and a later free faults inside the heap's lock, which the loader leaves held, and every
# thread of the host stalls. A thread_local with a destructor is what links __cxa_thread_atexit.
no_thread_exit_destructors() {
  local symbols
  symbols=$(i686-w64-mingw32-nm "$dll") || return 1
  ! grep -q '__cxa_thread_atexit' <<<"$symbols"
}

# Ports 1-4 (COM41-44) with host type 21, ports 5-8 (COM45-48) with host type 20.
leg_mode1_ht21() {
  check "4 phones, mode 1, host type 21" eval 'run_station mode1-ht21 "--host-type 21" "" 1 4 && verdicts_ok mode1-ht21 4'
}
leg_mode1_ht20() {
  check "4 phones, mode 1, host type 20" eval 'run_station mode1-ht20 "--host-type 20" "" 5 8 && verdicts_ok mode1-ht20 4'
}

# The box transport on ports 9-12 (COM49-52); the host type 20 runs the AT boot check.
leg_box() {
  check "4 phones, port box" eval 'SWAP_GAP=50000 run_station box "--mode 2 --host-type 20" "--box" 9 12 && verdicts_ok box 4'
}

# A cable pull on COM53 in the AMSS write and a refused partition table on COM54, then a good phone on
# each; DeleteDll with the port open on COM55. The pull ends in the write's failure (4010), or in the time-out
# of an answer (500) when it finds the host waiting for one, as the controller's own test of it accepts.
leg_faults() {
  local rc=0
  check "cable pull and refused partition table" eval 'run_station faults "--phones 2 --expect 53:0:4010,500 --expect 54:0:1002" \
      "--fault cable-pull@mode=dload@match=5010@skip=3@com=53@phone=0 --fault refuse-partition@mode=dload@count=0@com=54@phone=0" 13 14 \
      && phone_ok faults 53 2 && phone_ok faults 54 2' || rc=1
  check "DeleteDll with the port open" run_station delete-open "--delete-open 15" "" 15 15 || rc=1
  return $rc
}

# The 50 phones (COM56) are about the plug-in's resources, not its waits or its bytes: a container whose
# images are 32 KiB each (partition table and module image as they are), a fast clock (0.003: the host's
# 40 s wait after the switch to download mode is still 120 ms, well beyond the 30 ms the phone takes to
# drop off the bus; at 0.001 a loaded machine let the host find the phone before it left) and a real floor
# of 250 ms under the waits for an answer (host and emulator alike; the operator's floor is twice that).
# The operator leaves a served phone alone twice the host's 100 s wait after the reset (0.6 s) before
# swapping it, and leaves the port empty between two phones (0.25 s asked; the emulator keeps 0.5 s at least).
leg_many() {
  "$linux_build/bin/qxdz" extract "$work/fw.dz" "$work/small" >/dev/null
  for f in amss.mbn efs.mbn logo.bin dbl.mbn fsbl.mbn osbl.mbn; do truncate -s 32768 "$work/small/$f"; done
  (cd "$work/small" && "$linux_build/bin/qxdz" pack "$work/small.dz" --model QX512A --version 4 \
    "PARTITION TBL=partition.mbn" AMSS=amss.mbn EFS_GANG=efs.mbn "FLEXIBLE LOGO=logo.bin" DBL=dbl.mbn \
    FSBL=fsbl.mbn OSBL=osbl.mbn MODULE=module.img >/dev/null)
  export QXFLASH_MIN_PROTOCOL_TIMEOUT_MS=250
  check "50 phones in a row" eval 'STATION_DZ="$work/small.dz" STATION_SCALE=0.003 SWAP_IDLE=200000 SWAP_GAP=84000 \
      run_station many "--phones 50" "" 16 16 && verdicts_ok many 50'
}

legs=()
for part in $parts; do
  case $part in
    unit) legs+=(unit_container unit_platform unit_serial) ;;
    mode1) legs+=(mode1_ht21 mode1_ht20) ;;
    interface | box | faults | many) legs+=("$part") ;;
    *) echo "wine-tests: unknown part $part" >&2; exit 2 ;;
  esac
done
# cpu_seconds: user + system seconds of the children's line of the shell's "times" output.
cpu_seconds() {
  awk 'NR == 2 { t = 0; for (i = 1; i <= 2; ++i) { split($i, a, /[ms]/); t += a[1] * 60 + a[2] } printf "%.1f", t }'
}

# start_leg LEG: runs leg_LEG in the background as a process group of its own, its output in LEG.log and
# its status in LEG.rc (none when it was ended). The log is written in append mode: a stall's dump goes
# into it while the leg runs.
start_leg() {
  : >"$work/$1.log"
  set -m
  (
    set +m
    leg_name=$1 leg_deadline=$(( EPOCHSECONDS + leg_timeout ))
    exec 3>&1
    "leg_$1" && echo 0 >"$work/$1.rc" || echo 1 >"$work/$1.rc"
    # The CPU of what the leg ran (its Wine programs, emulators and helpers; the wineserver is apart).
    times >"$work/$1.times"
    echo "wine-tests: $1: $(( EPOCHSECONDS - leg_deadline + leg_timeout )) s, $(cpu_seconds <"$work/$1.times") s CPU"
  ) >>"$work/$1.log" 2>&1 &
  set +m
  leg_pid[$1]=$!
  leg_limit[$1]=$(( EPOCHSECONDS + leg_timeout + 60 ))
  leg_size[$1]=-1 leg_since[$1]=$EPOCHSECONDS leg_quiet[$1]=0
}

# ---- the stall watch ----

# leg_written LEG: the bytes of the leg's log and of the files in its folders; it grows while the leg moves.
# The emulator's files do not count: its operator goes on swapping phones at a host that is stuck.
leg_written() {
  local dirs=()
  [ -f "$work/$1.dirs" ] && mapfile -t dirs <"$work/$1.dirs"
  find "$work/$1.log" "${dirs[@]}" -maxdepth 1 -type f ! -name 'qxphone*' ! -name 'phones.*' -printf '%s\n' \
    2>/dev/null | awk '{ n += $1 } END { print n + 0 }'
}

# leg_processes PGID: the pids of the processes in a leg's group.
leg_processes() {
  local want=$1 p stat
  for p in /proc/[0-9]*; do
    read -r stat <"$p/stat" 2>/dev/null || continue
    stat=${stat##*) }
    set -- $stat
    [ "$3" != "$want" ] || echo "${p#/proc/}"
  done
}

# thread_lines PID: a line per thread of a process: its id and name, the kernel's wait channel, the
# system call it is in (number, arguments, stack and instruction pointers), its state and CPU ticks.
thread_lines() {
  local t stat comm
  for t in /proc/$1/task/*; do
    read -r stat <"$t/stat" 2>/dev/null || continue
    read -r comm <"$t/comm" 2>/dev/null || comm=?
    stat=${stat##*) }
    set -- $stat
    echo "  thread ${t##*/} '$comm' wchan=$(cat "$t/wchan" 2>/dev/null) syscall=$(cat "$t/syscall" 2>/dev/null)" \
      "state=$1 utime=${12} stime=${13}"
  done
}

# wine_backtraces PID EXE: winedbg's backtrace of every thread of the Wine program with the Linux pid PID
# and the path EXE. A station host wrote its Windows process id into the ready file beside it (every leg
# has its own copy of the host, all of the same name); another program is found by its name.
wine_backtraces() {
  local exe=$2 tmp="$work/winedbg.$1" wpid="" ids
  printf 'info process\ninfo thread\nquit\n' | timeout -k 5 60 winedbg >"$tmp.list" 2>&1 || true
  if [ -s "$(dirname "$exe")/ready" ] && read -r wpid <"$(dirname "$exe")/ready" && [[ ${wpid%$'\r'} =~ ^[0-9]+$ ]]; then
    wpid=${wpid%$'\r'}
    wpid=$(printf '%08x' "$wpid")
  else
    ids=$(awk -v n="'${exe##*/}'" 'tolower($NF) == tolower(n) && /^[ =]/ { sub(/^=/, "", $1); print $1 }' "$tmp.list")
    [ "$(echo "$ids" | wc -w)" = 1 ] && wpid=$ids || wpid=""
  fi
  if [ -z "$wpid" ]; then
    echo "--- winedbg: no Windows process id for $exe"
    return 0
  fi
  ids=$(awk -v p="$wpid" '/^[0-9a-f]/ { cur = $1; next } /^\t/ && cur == p { print $1 }' "$tmp.list")
  echo "--- winedbg: backtraces of $exe, Windows process 0x$wpid, threads" $ids
  { echo "attach 0x$wpid"; for t in $ids; do echo "bt 0x$t"; done; echo detach; echo quit; } >"$tmp.cmd"
  # Into a file, cut afterwards: a debugger ended while it is attached can leave the program broken.
  timeout -k 5 120 winedbg <"$tmp.cmd" >"$tmp.bt" 2>&1 || echo "(winedbg ended with status $?)"
  head -c 60000 "$tmp.bt"
  [ "$(stat -c %s "$tmp.bt")" -le 60000 ] || echo "(cut at 60000 bytes)"
}

# stall_dump LEG PGID QUIET: the state of a stalled leg, on standard output (the leg's log).
stall_dump() {
  local leg=$1 p exe d f dirs=() wine=()
  echo "wine-tests: STALL $leg: nothing written for $3 s; the state of its programs follows"
  # What the kernel shows first, before a debugger's attach disturbs the threads.
  for p in $(leg_processes "$2"); do
    exe=$(tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | head -n 1)
    echo "process $p: $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | cut -c1-400)"
    thread_lines "$p" | head -n 64
    case ${exe,,} in *.exe) wine+=("$p $exe") ;; esac
  done
  [ -f "$work/$leg.dirs" ] && mapfile -t dirs <"$work/$leg.dirs"
  for d in "${dirs[@]}"; do
    for f in "$d"/*_log.txt; do
      [ -f "$f" ] || continue
      echo "--- the last 40 lines of $f"
      tail -n 40 "$f" | cut -c1-300
    done
    for f in "$d/host.out" "$d/phones.out"; do
      [ -s "$f" ] || continue
      echo "--- the last 10 lines of $f"
      tail -n 10 "$f" | cut -c1-300
    done
  done
  for p in "${wine[@]}"; do wine_backtraces "${p%% *}" "${p#* }"; done
  echo "wine-tests: STALL $leg: end of its state"
}

# watch_stall LEG PGID: notes when the leg last wrote something; once it has written nothing for
# stall_secs, its state goes into its log (in the background, so the other legs are watched meanwhile)
# and the leg is marked stalled.
watch_stall() {
  local leg=$1 n quiet
  n=$(leg_written "$leg")
  if [ "$n" != "${leg_size[$leg]}" ]; then
    leg_size[$leg]=$n leg_since[$leg]=$EPOCHSECONDS
    return 0
  fi
  quiet=$(( EPOCHSECONDS - leg_since[$leg] ))
  [ "$quiet" -le "${leg_quiet[$leg]}" ] || leg_quiet[$leg]=$quiet
  [ "$quiet" -ge "$stall_secs" ] && [ ! -e "$work/$leg.stalled" ] || return 0
  touch "$work/$leg.stalled"
  set -m
  (
    set +m
    stall_dump "$leg" "$2" "$quiet"
  ) >>"$work/$leg.log" 2>&1 &
  set +m
  dump_pid[$leg]=$!
}

# watch_legs: waits until every leg started has ended. A leg still running 60 s past its bound (its own
# programs are ended at the bound, an emulator judging its phones a little later) is ended with its whole
# group; what a finished leg left running goes too.
# The stall watch looks every 5 s (a find per leg each time).
declare -A leg_limit=() leg_size=() leg_since=() leg_quiet=()
watch_legs() {
  local leg pid tick=0
  while [ "${#leg_pid[@]}" -gt 0 ]; do
    sleep 1
    tick=$(( (tick + 1) % 5 ))
    for leg in "${!leg_pid[@]}"; do
      pid=${leg_pid[$leg]}
      if kill -0 "$pid" 2>/dev/null; then
        [ "$tick" != 0 ] || watch_stall "$leg" "$pid"
        [ "$EPOCHSECONDS" -ge "${leg_limit[$leg]}" ] || continue
        echo "wine-tests: FAIL $leg: still running $(( leg_timeout + 60 )) s after its start; ended with all it started" \
          >>"$work/$leg.log"
      fi
      end_group "$pid"
      wait "$pid" 2>/dev/null || true
      # A dump still being taken ends by its own time-outs.
      [ -z "${dump_pid[$leg]:-}" ] || { wait "${dump_pid[$leg]}" 2>/dev/null || true; unset "dump_pid[$leg]"; }
      echo "wine-tests: $leg: the longest time without output: $( [ "${leg_quiet[$leg]}" -gt 0 ] && echo "${leg_quiet[$leg]} s" || echo "under 5 s")" >>"$work/$leg.log"
      unset "leg_pid[$leg]"
    done
  done
}

for leg in "${legs[@]}"; do
  start_leg "$leg"
  [ "${WINE_SERIAL:-0}" != 1 ] || watch_legs
done
watch_legs
failed=0
for leg in "${legs[@]}"; do
  cat "$work/$leg.log"
  [ "$(cat "$work/$leg.rc" 2>/dev/null)" = 0 ] || { failed=1; echo "wine-tests: FAIL leg $leg"; }
  if [ -e "$work/$leg.stalled" ]; then
    failed=1
    echo "wine-tests: FAIL leg $leg: it stalled (nothing written for $stall_secs s; its state is in its log above)"
  fi
done
echo "wine-tests: all parts took $(( EPOCHSECONDS - start )) s"
exit $failed
