#!/usr/bin/env bash
# The soak run: 200 downloads on 8 ports, through qxflash, the plug-in and qxphone, all built with
# AddressSanitizer and UndefinedBehaviorSanitizer. Fails on any failed phone, any sanitizer report, or
# growth of the host's open descriptors, threads or memory between the first and the last 50 downloads.
#
#   scripts/soak.sh [BUILD]     (default build-asan; configured with clang when it does not exist yet)
set -euo pipefail
build=${1:-build-asan}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQX_SANITIZE=address,undefined -DQX_BENCH=OFF
fi
cmake --build "$build" -j "${JOBS:-6}" --target host_e2e_test qxflash qxphone qx512a
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=8:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
exec "$build/bin/host_e2e_test" --gtest_also_run_disabled_tests --gtest_filter='StationSoak.*'
