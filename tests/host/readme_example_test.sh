#!/usr/bin/env bash
# Runs the README's "Using the tools" block as it is written, in a fresh folder whose build/ is this build,
# and checks that the station flashed every phone OK.
#
#   readme_example_test.sh README.md BUILD_DIR [TIME_SCALE]
# TIME_SCALE replaces the block's 0.05 for a sanitized build, whose processes run several times slower.
set -euo pipefail
readme=$1
build=$(cd "$2" && pwd)
scale=${3:-}
work=$(mktemp -d /tmp/qxreadme.XXXXXX)
keep=0
cleanup() { if [ "$keep" = 0 ]; then rm -rf "$work" 2>/dev/null || true; else echo "kept $work"; fi; }
trap cleanup EXIT

# The first sh block after the heading, up to its closing fence.
awk '/^## Using the tools/ { section = 1; next }
     section && !inside && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$readme" >"$work/example.sh"
grep -q 'qxflash' "$work/example.sh" || { echo "no example block found in $readme"; exit 1; }
if [ -n "$scale" ]; then sed -i "s/QXFLASH_TIME_SCALE=0.05/QXFLASH_TIME_SCALE=$scale/" "$work/example.sh"; fi
ln -s "$build" "$work/build"
cd "$work"
export QXFLASH_CONFIG=/dev/null QXFLASH_LOG_VIEWER=
set +e
# In a session of its own: when a line fails, the block ends before its `kill $phones`, and the emulator it
# started would outlive the test; its process group (the id of the session leader this script started) is
# ended below.
setsid timeout 900 bash -e example.sh >out.txt 2>err.txt &
leader=$!
wait "$leader"
rc=$?
kill -TERM -- "-$leader" 2>/dev/null || true
set -e
fail() {
  keep=1
  echo "README example: $1 (exit status $rc)"
  echo "--- stdout"; tail -n 40 out.txt
  echo "--- stderr"; tail -n 40 err.txt
  exit 1
}
[ "$rc" = 0 ] || fail "the block did not run through"
grep -q 'qxflash: 4 phones, 4 OK, 0 failed; exit status 0' err.txt || fail "no '4 phones, 4 OK' summary"
for com in 41 42 43 44; do
  grep -q "^COM$com phone 1: OK" out.txt || fail "COM$com did not end OK"
done
for f in fw.dz out.dz mod.img outdir/amss.mbn tree; do
  [ -e "$f" ] || fail "$f was not made"
done
echo "README example: every line ran, 4 phones OK"
