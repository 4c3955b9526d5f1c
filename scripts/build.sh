#!/usr/bin/env bash
# build.sh <build-dir> [--target NAME]... [extra cmake arguments...]:
# configures and builds the targets named, or everything.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build}
shift || true
targets=()
cmake_arguments=()
while [ $# -gt 0 ]; do
    if [ "$1" = --target ] && [ $# -ge 2 ]; then
        targets+=(--target "$2")
        shift 2
    else
        cmake_arguments+=("$1")
        shift
    fi
done
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_arguments[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)" "${targets[@]}"
