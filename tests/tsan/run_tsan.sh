#!/usr/bin/env bash
# Builds the program and the unit tests with ThreadSanitizer (the tsan preset)
# and runs the unit tests and the cancel path: Ctrl-C at random moments of a
# walk, with the progress line on a terminal and without. Any report of the
# sanitizer fails the run.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash tests/install_deps.sh tsan
cmake --preset tsan >/dev/null
cmake --build --preset tsan
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
build/tsan/tests/plumora_tests --gtest_brief=1
PYTHONPATH=tests /usr/bin/python3 tests/tsan/cancel_test.py build/tsan/plumora
echo "tsan: no race reported"
