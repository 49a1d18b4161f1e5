#!/usr/bin/env bash
# demo_tavi_end_test.sh HOST_BUILD WIN_BUILD
# Tavi.exe ends in the middle of the demo's installation (here: ended once its servers are up and the
# board is on its way): the demo names that as what failed and stops, instead of leaving the board to
# wait out its time-outs and blaming the board's step.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d /tmp/demo-tavi-end.XXXXXX)
demo=""
cleanup() { [ -z "$demo" ] || kill "$demo" 2>/dev/null; rm -rf "$scratch"; }
trap cleanup EXIT
"$root/tools/demo/demo.sh" --host "$1" --win "$2" --shots "$scratch" --pause 0 >"$scratch/log" 2>&1 &
demo=$!
tavi=""
for _ in $(seq 1200); do
  if grep -q "the BOOTP server is up" "$scratch/log"; then
    for p in $(pgrep -P "$demo"); do
      tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q 'Tavi\.exe' && tavi=$p
    done
    break
  fi
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.1
done
cat "$scratch/log"
[ -n "$tavi" ] || { echo "FAIL the demo did not reach its servers with Tavi.exe running"; exit 1; }
kill -KILL "$tavi"
for _ in $(seq 1200); do kill -0 "$demo" 2>/dev/null || break; sleep 0.1; done
kill -0 "$demo" 2>/dev/null && { cat "$scratch/log"; echo "FAIL the demo went on 120 s after Tavi.exe ended"; exit 1; }
wait "$demo"
status=$?
demo=""
result=$(grep '^RESULT:' "$scratch/log" | tail -1)
echo "$result"
if [ "$status" -eq 1 ] && grep -q '^RESULT: failed at "Tavi.exe": Tavi.exe ended' <<<"$result"; then
  echo "ok   the demo names the end of Tavi.exe"
else
  echo "FAIL the demo (exit $status) does not name the end of Tavi.exe"; exit 1
fi
