#!/usr/bin/env bash
# Runs every tier of tests, each one whole, and stops at the first that fails:
#   native    the unit and end-to-end tests of the native build
#   sanitize  the same under AddressSanitizer and UndefinedBehaviorSanitizer,
#             on the portable stand-ins of the Linux-only calls
#   ubsan     the same under UndefinedBehaviorSanitizer alone, on the Linux
#             calls and the mapping allocator that the ASan build leaves out
#   windows   the Windows build under Wine (tests/wine/run_wine_tests.sh)
#   fuzz      the fuzzer of the in-memory rewrite (tests/fuzz/run_fuzz.sh)
#   tsan      ThreadSanitizer on the cancel path (tests/tsan/run_tsan.sh)
# First installs what all of them need (tests/install_deps.sh; as root on a
# fresh machine).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tests/install_deps.sh

cmake --workflow --preset native
cmake --workflow --preset sanitize
cmake --workflow --preset ubsan
bash tests/wine/run_wine_tests.sh
bash tests/fuzz/run_fuzz.sh
bash tests/tsan/run_tsan.sh
echo "all test tiers passed"
