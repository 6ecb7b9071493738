#!/usr/bin/env bash
# Builds the libFuzzer target of the in-memory rewrite (the fuzz preset) and
# runs it for a bounded time, PLUMORA_FUZZ_SECONDS (150 by default), from the
# seed corpus that make_corpus.py writes. Any crash, timeout or memory blow-up
# fails the run and leaves its input in build/fuzz/findings; once the fault
# is fixed, that input becomes a seed of make_corpus.py under a name for its
# quirk.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${PLUMORA_FUZZ_SECONDS:-150}
bash tests/install_deps.sh fuzz

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
fuzzer=build/fuzz/tests/fuzz/plumora_fuzz
findings=build/fuzz/findings
mkdir -p "$findings"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 tests/fuzz/make_corpus.py "$work/corpus"

status=0
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
  -dict=tests/fuzz/id3.dict -artifact_prefix="$findings/" -print_final_stats=1 \
  "$work/corpus" >"$work/log" 2>&1 || status=$?

grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$work/log" || true
if [ "$status" -ne 0 ]; then
  tail -n 60 "$work/log"
  echo "fuzz: FAILED (exit $status)" >&2
  for input in $(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$work/log"); do
    echo "fuzz: failing input: $input" >&2
  done
  exit 1
fi
grep -E '^Done [0-9]+ runs in [0-9]+ second' "$work/log"
echo "fuzz: no crash in ${seconds} s"
