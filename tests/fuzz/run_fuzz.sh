#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset) and runs them for a bounded
# time: the in-memory rewrite for PLUMORA_FUZZ_SECONDS (150 by default), from
# the seed corpus that make_corpus.py writes, then the reader of a copy's
# header for a fifth of that, from nothing (it writes its own headers). Any crash, timeout or memory blow-up
# fails the run and leaves its input in build/fuzz/findings; once the fault
# is fixed, that input becomes a seed of make_corpus.py under a name for its
# quirk.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${PLUMORA_FUZZ_SECONDS:-150}
bash tests/install_deps.sh fuzz

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
findings=build/fuzz/findings
mkdir -p "$findings"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
PYTHONPATH=tests /usr/bin/python3 tests/fuzz/make_corpus.py "$work/corpus"

# Runs one fuzzer: NAME SECONDS CORPUS [OPTION...]. Fails the script on a
# finding.
run_fuzzer() {
  local name=$1 time=$2 corpus=$3
  shift 3
  local status=0
  "build/fuzz/tests/fuzz/$name" -max_total_time="$time" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -artifact_prefix="$findings/" -print_final_stats=1 "$@" "$corpus" >"$work/$name.log" 2>&1 || status=$?
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$work/$name.log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$work/$name.log"
    echo "fuzz: $name FAILED (exit $status)" >&2
    for input in $(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$work/$name.log"); do
      echo "fuzz: failing input: $input" >&2
    done
    exit 1
  fi
  grep -E '^Done [0-9]+ runs in [0-9]+ second' "$work/$name.log"
  echo "fuzz: $name, no crash in ${time} s"
}

run_fuzzer plumora_fuzz "$seconds" "$work/corpus" -dict=tests/fuzz/id3.dict
mkdir -p "$work/copy-corpus"
run_fuzzer plumora_copy_header_fuzz $((seconds / 5 > 0 ? seconds / 5 : 1)) "$work/copy-corpus"
