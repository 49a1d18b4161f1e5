#!/usr/bin/env bash
# run_fuzz.sh FUZZER CORPUS [SECONDS]: a short, bounded fuzzing run (30 s by default) from the
# repository's seed corpus. New inputs go to a temporary copy; a crash, an out-of-bounds access or a
# broken expectation of the target fails the run. The input that failed is kept and printed, so that a
# failure seen once (in CI, on a loaded machine) can be run again.
set -euo pipefail
fuzzer=$1 corpus=$2 seconds=${3:-30}
work=$(mktemp -d /tmp/tessaro-bbm-fuzz.XXXXXX)
kept=$(mktemp -d /tmp/tessaro-fuzz-failed.XXXXXX)
trap 'rm -rf "$work"; rmdir "$kept" 2>/dev/null || true' EXIT
cp -r "$corpus" "$work/corpus"
cd "$work"
status=0
ASAN_OPTIONS=quarantine_size_mb=32 "$fuzzer" -runs=200000 -max_total_time=$seconds -max_len=4700 -len_control=0 \
  -timeout=20 -rss_limit_mb=1024 -print_final_stats=1 -artifact_prefix="$kept/" "$work/corpus" || status=$?
if [ $status -ne 0 ]; then
  for f in "$kept"/*; do
    [ -e "$f" ] || continue
    echo "failing input kept as $f (run it again with: $fuzzer $f):"
    od -An -tx1 -v "$f" | head -c 20000
  done
fi
exit $status
