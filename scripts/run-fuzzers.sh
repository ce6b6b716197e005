#!/usr/bin/env bash
# Runs every libFuzzer target of a build for a short time each, as many at a time as there are cores (a
# fuzzer keeps one core busy, so each still gets its whole time). A target's seed corpus is the folder
# tests/*/corpus_<name without fuzz_> when it exists (copied, so the fuzzer's finds stay out of the tree).
set -euo pipefail
build=${1:-build-asan}
seconds=${2:-20}
jobs=${FUZZ_JOBS:-$(nproc)}
shopt -s nullglob
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

run_one() {
  local f=$1 name work status=0
  name=$(basename "$f")
  work=$(mktemp -d)
  for seeds in tests/*/corpus_"${name#fuzz_}"; do cp -r "$seeds"/. "$work"/; done
  # Some targets generate their seeds (for example containers written by the container tool).
  if [ -x "scripts/seeds-${name#fuzz_}.sh" ]; then "scripts/seeds-${name#fuzz_}.sh" "$build" "$work"; fi
  # A misnamed corpus folder must not go unseen: the target would quietly start from nothing.
  if [ -z "$(ls -A "$work")" ]; then
    echo "-- $name: no seeds (looked for tests/*/corpus_${name#fuzz_} and scripts/seeds-${name#fuzz_}.sh)"
  fi
  echo "-- $name for ${seconds}s"
  "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" \
    >"$logs/$name.out" 2>&1 || status=$?
  # A failure keeps its whole report; a clean run only its closing statistics.
  if [ $status -ne 0 ]; then cat "$logs/$name.out"; else tail -n 8 "$logs/$name.out"; fi
  rm -rf "$work"
  return $status
}

targets=()
for f in "$build"/bin/fuzz_*; do [ -x "$f" ] && targets+=("$f"); done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets built"; exit 0; }

failed=()
# Each target leaves its report and exit status in files; the reports are printed whole, one target
# after the other, in the order the targets were started.
for f in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  name=$(basename "$f")
  (
    status=0
    run_one "$f" >"$logs/$name.report" 2>&1 || status=$?
    echo $status >"$logs/$name.status"
  ) &
done
wait
for f in "${targets[@]}"; do
  name=$(basename "$f")
  cat "$logs/$name.report"
  [ "$(cat "$logs/$name.status" 2>/dev/null || echo 1)" = 0 ] || failed+=("$name")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzers failed: ${failed[*]}"
  exit 1
fi
