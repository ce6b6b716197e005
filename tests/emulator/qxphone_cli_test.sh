#!/usr/bin/env bash
# qxphone as a program: refuses bad arguments, publishes a station's ports, and writes its report when
# told to stop. Usage: qxphone_cli_test.sh <qxphone binary>
set -u
bin=$1
work=$(mktemp -d /tmp/qxphone-cli.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
export QXFLASH_CONFIG=/dev/null QXFLASH_DEVICE_DIR="$work/dev" QXFLASH_TIME_SCALE=0.01 QXFLASH_LOG_FILE="$work/log.txt"

"$bin" --ports 41- >/dev/null 2>&1; [ $? -eq 2 ] || fail "bad port list accepted"
"$bin" --ports 41 --fault "explode" >/dev/null 2>&1; [ $? -eq 2 ] || fail "bad fault rule accepted"
"$bin" --ports 41 --scenario "$work/none.txt" >/dev/null 2>&1; [ $? -eq 2 ] || fail "missing scenario accepted"
"$bin" --ports 41 --set colour=red >/dev/null 2>&1; [ $? -eq 2 ] || fail "unknown phone setting accepted"
"$bin" --ports 41 --set ack-step=x >/dev/null 2>&1; [ $? -eq 2 ] || fail "bad phone setting value accepted"
# Usage errors end at once with 2 and a text that names the problem (bounded: a mistaken start runs until
# it is stopped).
python3 -c "print('[' * 100000 + ']' * 100000)" > "$work/deep.json"
mkdir "$work/folder"
while IFS='|' read -r args text; do
  # shellcheck disable=SC2086
  timeout 20 "$bin" $args > "$work/usage.txt" 2>&1; rc=$?
  [ $rc -eq 2 ] || fail "'$args' exit status $rc: $(head -c 300 "$work/usage.txt")"
  grep -q -- "$text" "$work/usage.txt" || fail "'$args' said: $(head -c 300 "$work/usage.txt")"
done <<EOF_CASES
--ports 41 --scenario $work/deep.json|nested more than
--ports 41 --scenario $work/folder|is a folder
--ports 41,41|bad port list
--ports 41-43,42|bad port list
--ports 41 --device-dir /nonexistent/x|does not exist
--ports 41 --time-scale -1|--time-scale must be
--ports 41 --time-scale fast|--time-scale
--ports 41 --mode upside-down|--mode
--ports 41 --swap-idle 140000|not above the host's longest wait
--ports 41 --swap-idle 1000|--force-swap-idle
EOF_CASES
[ -e /nonexistent ] && fail "created /nonexistent"
# A malformed secret is reported at the start, without its value, though these phones never use it.
QXFLASH_SPC_CODE=1234567 timeout 20 "$bin" --ports 41 --time-scale -1 > "$work/usage.txt" 2>&1
grep -q "setting spc_code must be" "$work/usage.txt" || fail "malformed spc_code not reported: $(cat "$work/usage.txt")"
grep -q 1234567 "$work/usage.txt" && fail "secret value shown"

printf 'fault no-answer match=00 count=1\n' > "$work/scenario.txt"
"$bin" --ports 41-56 --relay --scenario "$work/scenario.txt" --set step=14 --set mark=1 --report "$work/report.json" > "$work/out.txt" 2>&1 &
pid=$!
# Wait for the start line (bounded), not for a fixed time.
for _ in $(seq 600); do grep -q "phone(s) up" "$work/out.txt" && break; sleep 0.05; done
grep -q "16 phone(s) up" "$work/out.txt" || fail "no start line: $(cat "$work/out.txt")"
for c in $(seq 41 56) 103; do [ -L "$work/dev/COM$c" ] || fail "COM$c not published"; done
grep -q "QXK Mobile USB Serial Port (COM56)" "$work/dev/COM56.name" || fail "friendly name"
kill -TERM "$pid"
wait "$pid"; rc=$?
pid=
[ $rc -eq 0 ] || fail "exit status $rc"
[ -e "$work/dev/COM41" ] && fail "ports left behind"
python3 - "$work/report.json" <<'PY' || fail "report"
import json, sys
j = json.load(open(sys.argv[1]))
assert len(j["phones"]) == 16, len(j["phones"])
p = j["phones"][0]
assert p["com"] == 41 and p["mode"] == "normal", p["mode"]
for key in ("step", "nand", "efs", "nv", "errors", "partitionTable"):
    assert key in p, key
assert p["nv"]["items"] > 2000
assert p["step"]["step"] == 14 and p["step"]["mark"] == 1, p["step"]
assert j["scenario"][0]["kind"] == "no-answer"
PY
echo PASS
