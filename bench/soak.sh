#!/usr/bin/env bash
# Runs the seeded fault stress test of pelorin-get for longer than CI does.
# Usage: bench/soak.sh [--minutes N] [--seed S] [--build DIR]
# (defaults: 30 minutes, a random seed, build/). Faults are printed with the
# seed that replays them; the last lines are the summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=30
build="$root/build"
while [ $# -gt 0 ]; do
    case "$1" in
        --minutes) minutes=$2; shift 2 ;;
        --seed) export PELORIN_STRESS_SEED=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        *) echo "usage: $0 [--minutes N] [--seed S] [--build DIR]" >&2; exit 2 ;;
    esac
done
[ -d "$build" ] || bash "$root/scripts/build.sh" "$build"
cmake --build "$build" --target cli_stress_tests >/dev/null
export PELORIN_STRESS_SECONDS=$((minutes * 60))
exec "$build/tests/cli/cli_stress_tests" --gtest_brief=1
