#!/usr/bin/env bash
# fuzz.sh [seconds-per-target]: builds the libFuzzer targets with clang in
# build-fuzz and runs each on a copy of its seed corpus, so that a run never
# grows the repository's corpus. Fails when a target crashes; the crashing
# input is left in build-fuzz/findings/<target>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
dir=$root/build-fuzz
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DPELORIN_FUZZ=ON -DPELORIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" --target fuzz_targets --parallel "$(nproc)"

failed=()
for seeds in "$root"/fuzz/corpus/*/; do
    target=$(basename "$seeds")
    work=$dir/corpus/$target
    findings=$dir/findings/$target
    rm -rf "$work"
    mkdir -p "$work" "$findings"
    cp "$seeds"* "$work"/
    echo "== $target: $seconds s"
    if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$dir/fuzz/$target" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$findings/" "$work" >"$findings/log" 2>&1; then
        failed+=("$target")
        tail -n 40 "$findings/log"
    fi
    grep -E "^stat::number_of_executed_units|^Done" "$findings/log" || true
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "crashed: ${failed[*]}" >&2
    exit 1
fi
