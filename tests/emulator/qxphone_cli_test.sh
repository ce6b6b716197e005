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
