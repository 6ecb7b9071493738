#!/usr/bin/env bash
# Runs every tier of tests: the unit and end-to-end tests of the native build,
# the same under AddressSanitizer and UndefinedBehaviorSanitizer, and, where
# their scripts exist, the Windows build under Wine and the fuzzer.
# Installs what the tests need when it is missing (run as root on a fresh machine).
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -e /usr/include/gtest/gtest.h ] || need+=(libgtest-dev googletest)
command -v lame >/dev/null || need+=(lame)
/usr/bin/python3 -c 'import mutagen' 2>/dev/null || need+=(python3-mutagen)
command -v ffmpeg >/dev/null || need+=(ffmpeg)
[ -e /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)  # the benchmarks are built too
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  else
    echo "missing packages: ${need[*]} (run as root to install them)" >&2
  fi
fi

cmake --workflow --preset native
cmake --workflow --preset sanitize

for tier in tests/wine/run_wine_tests.sh tests/fuzz/run_fuzz.sh tests/tsan/run_tsan.sh; do
  if [ -x "$tier" ] || [ -f "$tier" ]; then
    bash "$tier"
  fi
done
echo "all test tiers passed"
