#!/usr/bin/env bash
# The live table on a real terminal (tmux): at 80 and 200 columns every IMEI whole under its header, and
# with 64 ports on 50 lines the compact view, at 80 and 200 columns too; redraws stay in place (the scrollback does
# not grow).
# Usage: table_tmux_test.sh <qxflash> <fake plug-in> <qxdz>
set -u
qxflash=$1
plugin=$2
qxdz=$3
command -v tmux >/dev/null || { echo "SKIP: tmux is not installed"; exit 77; }
work=$(mktemp -d /tmp/qxflash-tmux.XXXXXX)
socket=
cleanup() {
  [ -n "$socket" ] && tmux -S "$socket" kill-server 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- screen:"; cat "$work/screen.txt" 2>/dev/null; exit 1; }
QXFLASH_CONFIG=/dev/null "$qxdz" demo "$work/fw.dz" >/dev/null || fail "qxdz demo"
mkdir "$work/dev"

# Starts qxflash in a fresh tmux session of COLS x ROWS; the phones hold at 50 %, so nothing ends while the
# screen is read (an ended phone prints a line above the table, which scrolls by design).
start() {
  local cols=$1 rows=$2 ports=$3
  [ -n "$socket" ] && tmux -S "$socket" kill-server 2>/dev/null
  # A server of its own per session: a new one on the old socket could meet the old one ending.
  socket="$work/tmux-$cols-$ports.sock"
  tmux -S "$socket" -f /dev/null new-session -d -x "$cols" -y "$rows" \
    "env QXFLASH_CONFIG=/dev/null QXFLASH_LOG_VIEWER= QXFLASH_DEVICE_DIR=$work/dev QXFLASH_LOG_FILE=$work/log.txt FAKE_QX_PHONES=ok FAKE_QX_PHONES_5=fail FAKE_QX_HOLD=50:$work/go \
     $qxflash --plugin $plugin --dz $work/fw.dz --ports $ports --wait-timeout off --results-db $work/r.sqlite; sleep 600"
  tmux -S "$socket" set-option -g history-limit 10000 >/dev/null
}
screen() { tmux -S "$socket" capture-pane -p > "$work/screen.txt" 2>/dev/null; }
history() { tmux -S "$socket" display-message -p '#{history_size}' 2>/dev/null; }
# Waits (bounded) until grep with MODE (F: fixed text, E: extended regular expression) finds PATTERN on
# the screen.
wait_grep() {
  for _ in $(seq 400); do
    screen
    grep -q"$1" -- "$2" "$work/screen.txt" && return 0
    sleep 0.05
  done
  return 1
}
# Until the screen holds TEXT.
wait_for() { wait_grep F "$1"; }
# Until a line matches the extended regular expression RE.
wait_for_line() { wait_grep E "$1"; }

for cols in 80 200; do
  start "$cols" 50 1-16
  wait_for "COM56 " || fail "$cols columns: no table"
  wait_for "CHECK CABLE" || fail "$cols columns: the failed phone on COM45 not shown"
  for _ in $(seq 400); do
    [ "$(grep -c '^COM[0-9]* *FLASHING' "$work/screen.txt")" -eq 15 ] && break
    sleep 0.05
    screen
  done
  header=$(grep -m1 '^PORT ' "$work/screen.txt") || fail "$cols columns: no column headers"
  col=$(awk -v h="$header" 'BEGIN { print index(h, "IMEI") }')
  for c in $(seq 41 56); do
    line=$(grep "^COM$c " "$work/screen.txt" | grep -v " phone 1: " | head -1); [ -n "$line" ] || fail "$cols columns: COM$c missing"
    [ ${#line} -lt "$cols" ] || fail "$cols columns: COM$c line is ${#line} long"
    imei="3500000000${c}1"
    [ "${line:$((col - 1)):${#imei}}" = "$imei" ] || fail "$cols columns: COM$c IMEI not whole under its header: $line"
  done
  grep -q 'CHECK CABLE' "$work/screen.txt" || fail "$cols columns: no action word for the failed phone"
done

for cols in 80 200; do
  start "$cols" 50 1-64
  wait_for "FLASHING" || fail "64 ports, $cols columns: no compact view"
  # All but the failed COM45 flashing (a busy machine shows them starting first) and COM45 on a line of its
  # own, which comes with the redraw after its failure's event line.
  wait_for_line "^FLASHING +63: COM" || fail "64 ports, $cols columns: no summary line of the flashing ports"
  wait_for_line "^COM45 +[A-Z]" || fail "64 ports, $cols columns: the port that needs a person is not listed"
  [ "$(wc -l < "$work/screen.txt")" -le 50 ] || fail "64 ports, $cols columns: taller than the screen"
  header=$(grep -m1 '^PORT ' "$work/screen.txt") || fail "64 ports, $cols columns: headers not on the screen"
  col=$(awk -v h="$header" 'BEGIN { print index(h, "IMEI") }')
  line=$(grep '^COM45 ' "$work/screen.txt" | grep -v " phone 1: " | head -1)
  [ -n "$line" ] || fail "64 ports, $cols columns: the port that needs a person is not listed"
  [ "${line:$((col - 1)):13}" = 3500000000451 ] || fail "64 ports, $cols columns: COM45 IMEI not whole under its header: $line"
  # The table, from its title down (the lines above it are events, which wrap on a narrow terminal).
  sed -n '/^qxflash QX512A /,$p' "$work/screen.txt" | while IFS= read -r line; do
    [ ${#line} -lt "$cols" ] || { echo "a line of ${#line} characters: $line"; exit 1; }
  done || fail "64 ports, $cols columns: a table line as wide as the terminal"
  [ "$(sed -n '/^qxflash QX512A /,$p' "$work/screen.txt" | grep -c .)" -ge 5 ] || fail "64 ports, $cols columns: no table"
  before=$(history)
  sleep 3.5  # the table redraws every second for its clocks
  after=$(history)
  screen
  [ "$before" = "$after" ] || fail "64 ports, $cols columns: the scrollback grew from $before to $after lines while only redrawing"
done
touch "$work/go"
echo PASS
