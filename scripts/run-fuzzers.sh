#!/usr/bin/env bash
# Runs every libFuzzer target of a build for a short time each. A target's seed corpus is the folder
# tests/*/corpus_<name without fuzz_> when it exists (copied, so the fuzzer's finds stay out of the tree).
set -euo pipefail
build=${1:-build-asan}
seconds=${2:-20}
shopt -s nullglob
found=0
for f in "$build"/bin/fuzz_*; do
  [ -x "$f" ] || continue
  found=1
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
  "$f" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" 2>&1 | tail -n 8
  rm -rf "$work"
done
[ $found -eq 1 ] || echo "no fuzz targets built"
