#!/usr/bin/env bash
# One worker against curl on the same file, same nginx on loopback, same run.
#
# usage: bench/worker_bench.sh [build folder] [size in MiB]
# The build folder (default: build) must hold bench/pelorin_worker_bench.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)

build=${1:-build}
mib=${2:-512}
driver="$build/bench/pelorin_worker_bench"
[ -x "$driver" ] || { echo "missing $driver: build first" >&2; exit 1; }

. "$root/scripts/loopback-nginx.sh"
work=$(mktemp -d)
cleanup() {
    nginx_stop
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/root" "$work/nginx" "$work/out"
head -c $((mib * 1024 * 1024)) /dev/urandom > "$work/root/file.bin"
size=$(stat -c %s "$work/root/file.bin")
nginx_start "$work/nginx" "$work/root" 64 "access_log off; sendfile on;" "" "worker_processes 1;"
url="http://127.0.0.1:$nginx_port/file.bin"

# Both write into the same folder; the file is in the page cache for both.
curl_seconds=$(curl -sf -o "$work/out/curl.bin" -w '%{time_total}' "$url")
rm -f "$work/out/curl.bin"
worker_seconds=$("$driver" "$url" "$size" "$work/out")
cmp -s "$work/root/file.bin" "$work/out/worker.bin" || { echo "worker: file differs" >&2; exit 1; }
rm -f "$work/out/worker.bin" "$work/out/worker.bin_header"
curl_again=$(curl -sf -o "$work/out/curl.bin" -w '%{time_total}' "$url")

python3 - "$size" "$worker_seconds" "$curl_seconds" "$curl_again" <<'PY'
import sys
size, worker, curl1, curl2 = int(sys.argv[1]), *map(float, sys.argv[2:])
curl = min(curl1, curl2)
mib = size / 1048576
print(f"file:   {mib:.0f} MiB from nginx on 127.0.0.1")
print(f"worker: {mib / worker:8.1f} MiB/s ({worker:.3f} s, one segment, to disk)")
print(f"curl:   {mib / curl:8.1f} MiB/s ({curl:.3f} s, best of two runs, to disk)")
print(f"ratio worker/curl: {curl / worker:.2f}")
PY
