#!/usr/bin/env bash
# sweep-soak.sh BUILD_DIR RUNS [SEED]: the stop sweep (SIGTERM, then LP_CM's halt) at RUNS moments each,
# drawn from SEED (default: the time), in one board namespace. A failing run prints its moment; repeat it
# with MORVASH_SWEEP_SEED=<seed> MORVASH_SWEEP_MOMENT=<ms>.
set -euo pipefail
build=$(realpath "$1") runs=$2 seed=${3:-$(date +%s)}
here=$(cd "$(dirname "$0")" && pwd)
echo "sweep seed $seed, $runs moments of each kind"
MORVASH_SWEEP_RUNS=$runs MORVASH_SWEEP_SEED=$seed BOARD_TIMEOUT=$((runs * 30 + 120)) \
  "$here/board-test.sh" "$here/../../tools/ns/board-ns.sh" "$build/bin/standin_init" "$build/board-lib" \
  "$build/board-lib/libpmrdev.so" -- "$build/bin/supervisor_daemon_test" --gtest_filter='StopSweep.*'
