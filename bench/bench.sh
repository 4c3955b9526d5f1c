#!/usr/bin/env bash
# Measures pelorin-get against curl, wget, aria2c and axel on the same files in
# the same run: nginx on loopback serves a 1 GiB file unthrottled (written to
# disk, then to tmpfs, so that the disk's write-back does not hide a tool's
# own cost) and a 100 MiB file at 8 MB/s per connection; then, next to aria2c
# and axel only, the 100 MiB file from a server with one slow connection of
# ten (bench/slow_lane_server.py) and over https. Every scenario runs
# PELORIN_BENCH_RUNS times (default 5), the tools interleaved in a new order
# each round (PELORIN_BENCH_SEED replays the orders); every output's SHA-256
# is checked. Prints the median wall time, CPU time (user + system) and peak
# memory per tool, pelorin-get's ratios to the best peer and to the targets,
# system calls per GiB of pelorin-get and curl (receive, write, futex), and
# how many connections pelorin-get opens over https. Then the speed limit
# ("limit"), next to aria2c with the same overall limit: files of 6 s at
# 512, 2048 and 8192 KiB/s with 1 and 10 parts, one slow connection of ten
# (100 KB/s) under 2048 KiB/s, and --total-limit=2048 over four files with
# -j 4; per row the achieved rate over the limit and the CPU seconds
# (PELORIN_BENCH_LIMIT_RUNS runs, default 3). Then lists and far servers:
# "list", 200 files of 64 KiB, 8 at once (pelorin-get -i -j 8, curl -Z
# --parallel-max 8, wget -i one at a time, aria2c -i -j 8); "latency", the
# same tools through bench/latency_relay.py (40 ms each way) on 60 files of
# 64 KiB and, with axel too, one 32 MiB file over ten connections. For these
# the server's log gives the requests and connections per file of each tool.
# Then "mirrors": a 10 MiB file from two sources that each give 2 MB/s in all
# (bench/latency_relay.py with a rate), next to aria2c with the same URLs:
# from one source, from both, and from a refused source and a good one.
#
# Usage: bench/bench.sh [work folder]   (default: a new folder under /tmp;
# needs about 2.5 GiB of free space, and 1 GiB in /dev/shm).
# PELORIN_BENCH_BUILD=<build folder> takes pelorin-get from there instead of
# a Release build of its own. PELORIN_BENCH_BASELINE=<pelorin-get binary>
# runs an earlier build next to it in the 1 GiB scenarios, as "baseline"
# (not counted as a peer), for before-and-after figures from one run; in the
# split scenarios too. PELORIN_BENCH_SCENARIOS="1GiB limit ..." runs only
# those named (1GiB, 1GiB-tmpfs, syscalls, 100MiB-8MBps,
# 100MiB-one-slow-of-ten, 100MiB-https, connections, limit, list, latency,
# mirrors).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

missing=()
for pair in curl:curl wget:wget aria2c:aria2 axel:axel /usr/bin/time:time /usr/sbin/nginx:nginx-light strace:strace openssl:openssl; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair#*:}")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# PELORIN_BENCH_BUILD: an existing build folder to take pelorin-get from.
build="${PELORIN_BENCH_BUILD:-$root/build-release}"
[ -n "${PELORIN_BENCH_BUILD:-}" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target pelorin-get >/dev/null
tool="$build/cli/pelorin-get"

keep_work=${1:-}
work=${1:-$(mktemp -d /tmp/pelorin-bench.XXXXXX)}
mkdir -p "$work/www/limited" "$work/www/limit" "$work/out"
shm=$(mktemp -d /dev/shm/pelorin-bench.XXXXXX)
runs=${PELORIN_BENCH_RUNS:-5}
. "$root/scripts/loopback-nginx.sh"
lane_pid=""
limit_lane_pid=""
relay_pid=""
cleanup() {
    [ -z "$lane_pid" ] || kill "$lane_pid" 2>/dev/null || true
    [ -z "$relay_pid" ] || kill "$relay_pid" 2>/dev/null || true
    [ -z "$limit_lane_pid" ] || kill "$limit_lane_pid" 2>/dev/null || true
    nginx_stop
    rm -rf "$shm"
    [ -n "$keep_work" ] || rm -rf "$work"
}
trap cleanup EXIT

echo "Making test files in $work ..."
[ -f "$work/www/big.bin" ] || head -c $((1024 * 1024 * 1024)) /dev/urandom >"$work/www/big.bin"
[ -f "$work/www/limited/medium.bin" ] || head -c $((100 * 1024 * 1024)) /dev/urandom >"$work/www/limited/medium.bin"
# Six seconds at each limit; four files of 1.5 s at 2048 KiB/s for -j 4.
for k in 512 2048 8192; do
    [ -f "$work/www/limit/l$k.bin" ] || head -c $((k * 1024 * 6)) /dev/urandom >"$work/www/limit/l$k.bin"
done
for i in 1 2 3 4; do
    [ -f "$work/www/limit/t$i.bin" ] || head -c $((2048 * 1024 * 6 / 4)) /dev/urandom >"$work/www/limit/t$i.bin"
done
(cd "$work/www/limit" && sha256sum ./*.bin) >"$work/limit-sums.txt"
# 200 small files for the lists (the first 60 for the far server), one of 32 MiB.
mkdir -p "$work/www/small"
for i in $(seq -w 1 200); do
    [ -f "$work/www/small/s$i.bin" ] || head -c $((64 * 1024)) /dev/urandom >"$work/www/small/s$i.bin"
done
[ -f "$work/www/mirror.bin" ] || head -c $((10 * 1024 * 1024)) /dev/urandom >"$work/www/mirror.bin"
[ -f "$work/www/far32.bin" ] || head -c $((32 * 1024 * 1024)) /dev/urandom >"$work/www/far32.bin"
far_sum=$(sha256sum "$work/www/far32.bin" | cut -d' ' -f1)
mirror_sum=$(sha256sum "$work/www/mirror.bin" | cut -d' ' -f1)
big_sum=$(sha256sum "$work/www/big.bin" | cut -d' ' -f1)
medium_sum=$(sha256sum "$work/www/limited/medium.bin" | cut -d' ' -f1)

# A test certificate for https on 127.0.0.1; the tools are told to trust it.
cert="$work/cert.pem"
[ -f "$cert" ] || openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1" -keyout "$work/key.pem" -out "$cert" 2>/dev/null
tls_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
nginx_start "$work" "$work/www" 1024 \
    "default_type application/octet-stream; access_log off; sendfile on; tcp_nopush on;
    log_format counted '\$connection \$connection_requests \$request_uri';
    server { listen 127.0.0.1:$tls_port ssl; root $work/www; ssl_certificate $cert;
             ssl_certificate_key $work/key.pem; keepalive_requests 10000; }" \
    "location /limited/ { limit_rate 8m; }
    location /small/ { access_log $work/counted.log counted; }
    location = /far32.bin { access_log $work/counted.log counted; }" \
    "worker_rlimit_nofile 4096;"

# One connection of ten served slowly (0.5 MB/s, the others 8 MB/s).
lane_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 "$root/bench/slow_lane_server.py" "$work/www/limited/medium.bin" "$lane_port" >"$work/lane.log" 2>&1 &
lane_pid=$!
for _ in $(seq 100); do grep -q ready "$work/lane.log" 2>/dev/null && break; sleep 0.05; done
# The same for the limit: one connection of ten at 100 KB/s, below its even
# share of 2048 KiB/s, so the others must use the rest.
limit_lane_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 "$root/bench/slow_lane_server.py" "$work/www/limit/l2048.bin" "$limit_lane_port" 100000 8000000 \
    >"$work/limit-lane.log" 2>&1 &
limit_lane_pid=$!
for _ in $(seq 100); do grep -q ready "$work/limit-lane.log" 2>/dev/null && break; sleep 0.05; done

# The far server: nginx through a relay that holds every chunk 40 ms each way.
relay_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 "$root/bench/latency_relay.py" "$relay_port" "$nginx_port" 40 >"$work/relay.log" 2>&1 &
relay_pid=$!
for _ in $(seq 100); do grep -q ready "$work/relay.log" 2>/dev/null && break; sleep 0.05; done

# wanted NAME: whether PELORIN_BENCH_SCENARIOS (default: all) names it.
wanted() {
    [ -z "${PELORIN_BENCH_SCENARIOS:-}" ] || [[ " $PELORIN_BENCH_SCENARIOS " == *" $1 "* ]]
}

results="$work/results.txt"
: >"$results"
counts="$work/counts.txt"
: >"$counts"

# run NAME SCENARIO EXPECTED-SUM URL COMMAND...: $out is the output folder.
run() {
    local name=$1 scenario=$2 sum=$3 url=$4
    shift 4
    rm -rf "$out" && mkdir -p "$out"
    : >"$work/counted.log"
    sync
    local times="$work/time.txt"
    if ! /usr/bin/time -f "%e %U %S %M" -o "$times" "$@" >/dev/null 2>"$work/stderr.txt"; then
        echo "$name failed on $scenario:" >&2
        cat "$work/stderr.txt" >&2
        echo "$scenario $name FAILED 0 0 0" >>"$results"
        return
    fi
    # Only the far file is counted (its location has the log).
    [ ! -s "$work/counted.log" ] ||
        echo "$scenario $name 1 $(wc -l <"$work/counted.log") $(cut -d' ' -f1 "$work/counted.log" | sort -u | wc -l)" \
            >>"$counts"
    local file
    file=$(find "$out" -type f | head -n 1)
    local got
    got=$(sha256sum "$file" | cut -d' ' -f1)
    local ok=ok
    [ "$got" = "$sum" ] || ok=MISMATCH
    read -r wall user system peak <"$times"
    local cpu
    cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
    echo "$scenario $name $ok $wall $cpu $peak" >>"$results"
    printf '  %-12s %-8s wall %7ss  cpu %7ss  peak %8s KiB\n' "$name" "$ok" "$wall" "$cpu" "$peak"
}

# fetch KIND TOOL SCENARIO SUM URL NAME: one run of TOOL; KIND "split" for
# the scenarios of the tools that split, "all" for the others.
fetch() {
    local kind=$1 name=$2 scenario=$3 sum=$4 url=$5 file=$6
    local split_options=() aria_options=() insecure=()
    if [ "$kind" = split ]; then
        split_options=(--parts 10 --ca-file "$cert")
        aria_options=(--ca-certificate="$cert")
    fi
    # axel checks a certificate's host name but not its IP address: it may
    # skip verification, a small advantage to it.
    [ "${url#https:}" = "$url" ] || insecure=(--insecure)
    case "$name" in
        pelorin-get) run "$name" "$scenario" "$sum" "$url" "$tool" "$url" --dir "$out" --quiet "${split_options[@]}" ;;
        baseline) run "$name" "$scenario" "$sum" "$url" "$PELORIN_BENCH_BASELINE" "$url" --dir "$out" --quiet "${split_options[@]}" ;;
        curl) run "$name" "$scenario" "$sum" "$url" curl -s -f -o "$out/$file" "$url" ;;
        wget) run "$name" "$scenario" "$sum" "$url" wget -q -O "$out/$file" "$url" ;;
        # -k1M: without it aria2 splits only into 20 MiB pieces, fewer than ten on 100 MiB.
        aria2c) run "$name" "$scenario" "$sum" "$url" aria2c -q -x10 -s10 -k1M "${aria_options[@]}" -d "$out" -o "$file" "$url" ;;
        axel) run "$name" "$scenario" "$sum" "$url" axel -q -n 10 "${insecure[@]}" -o "$out/$file" "$url" ;;
    esac
}

# rounds KIND SCENARIO SUM URL NAME TOOL...: every tool once a round, in a
# new order each round, so that no tool always follows the same one: a run
# can pay for what the run before it left (page cache being freed, blocks
# the file system still discards). PELORIN_BENCH_SEED replays the orders.
seed=${PELORIN_BENCH_SEED:-$RANDOM}
# orders SCENARIO TOOL...: one line a run, the tools in a new order each,
# comma-separated; the same seed and scenario give the same orders.
orders() {
    python3 -c 'import random, sys
r = random.Random(sys.argv[1] + sys.argv[2])
for _ in range(int(sys.argv[3])):
    tools = sys.argv[4:]
    r.shuffle(tools)
    print(",".join(tools))' "$seed" "$1" "$runs" "${@:2}"
}
rounds() {
    local kind=$1 scenario=$2 sum=$3 url=$4 name=$5
    shift 5
    local order tool_name
    echo "== $scenario: $url -> $out (order seed $seed)"
    for order in $(orders "$scenario" "$@"); do
        for tool_name in ${order//,/ }; do
            fetch "$kind" "$tool_name" "$scenario" "$sum" "$url" "$name"
        done
    done
}

# The tools that fetch one file, each with ten connections where it can.
scenario() {
    local tools=(pelorin-get)
    [ -z "${PELORIN_BENCH_BASELINE:-}" ] || { [ "${1#1GiB}" = "$1" ] && [ "${1#latency}" = "$1" ]; } ||
        tools+=(baseline)
    rounds all "$@" "${tools[@]}" curl wget aria2c axel
}

# Only the tools that split one file over ten connections.
split_scenario() {
    local tools=(pelorin-get)
    [ -z "${PELORIN_BENCH_BASELINE:-}" ] || tools+=(baseline)
    rounds split "$@" "${tools[@]}" aria2c axel
}

# syscalls NAME COMMAND...: system calls per GiB of one run into tmpfs.
syscalls() {
    local name=$1
    shift
    rm -rf "$out" && mkdir -p "$out"
    strace -f -qq -c -o "$work/strace.txt" "$@" >/dev/null 2>&1 || true
    python3 - "$name" "$work/strace.txt" <<'PY'
import sys
name, path = sys.argv[1], sys.argv[2]
calls = {}
for line in open(path):
    parts = line.split()
    if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
        calls[parts[-1]] = int(parts[3])
group = lambda names: sum(calls.get(n, 0) for n in names)
receive = group(["recvfrom", "recvmsg", "read", "readv"])
write = group(["write", "writev", "pwrite64", "pwritev", "pwritev2", "io_uring_enter"])
print(f"  {name:12} receive {receive:8d}  write {write:8d}  futex {calls.get('futex', 0):8d}  all {sum(calls.values()):8d}")
PY
}

out="$work/out"
! wanted 1GiB || scenario 1GiB "$big_sum" "http://127.0.0.1:$nginx_port/big.bin" big.bin
out="$shm/out"
! wanted 1GiB-tmpfs || scenario 1GiB-tmpfs "$big_sum" "http://127.0.0.1:$nginx_port/big.bin" big.bin
if wanted syscalls; then
    echo "== system calls per GiB into tmpfs (strace -f -c; one run each)"
    syscalls pelorin-get "$tool" "http://127.0.0.1:$nginx_port/big.bin" --dir "$out" --quiet
    [ -z "${PELORIN_BENCH_BASELINE:-}" ] ||
        syscalls baseline "$PELORIN_BENCH_BASELINE" "http://127.0.0.1:$nginx_port/big.bin" --dir "$out" --quiet
    syscalls curl curl -s -f -o "$out/big.bin" "http://127.0.0.1:$nginx_port/big.bin"
    syscalls aria2c aria2c -q -x10 -s10 -k1M -d "$out" -o big.bin "http://127.0.0.1:$nginx_port/big.bin"
fi
out="$work/out"
! wanted 100MiB-8MBps ||
    scenario 100MiB-8MBps "$medium_sum" "http://127.0.0.1:$nginx_port/limited/medium.bin" medium.bin
! wanted 100MiB-one-slow-of-ten ||
    split_scenario 100MiB-one-slow-of-ten "$medium_sum" "http://127.0.0.1:$lane_port/medium.bin" medium.bin
! wanted 100MiB-https ||
    split_scenario 100MiB-https "$medium_sum" "https://127.0.0.1:$tls_port/limited/medium.bin" medium.bin

# Connections pelorin-get opens over https (a reused one saves a handshake).
if wanted connections; then
    rm -rf "$out" && mkdir -p "$out"
    strace -f -qq -e trace=connect -o "$work/connects.txt" "$tool" "https://127.0.0.1:$tls_port/limited/medium.bin" \
        --dir "$out" --quiet --parts 10 --ca-file "$cert" || true
    echo "pelorin-get over https: $(grep -c 'connect(.*htons('"$tls_port"')' "$work/connects.txt") TCP connections"
fi

# Lists of small files. list_run NAME SCENARIO SUMS COMMAND...: one run into
# $out, which must then hold exactly the files SUMS lists (sha256sum output,
# sorted); the server's log counts its requests and connections.
list_run() {
    local name=$1 scenario=$2 sums=$3
    shift 3
    rm -rf "$out" && mkdir -p "$out"
    : >"$work/counted.log"
    sync
    local times="$work/time.txt"
    if ! /usr/bin/time -f "%e %U %S %M" -o "$times" "$@" >/dev/null 2>"$work/stderr.txt"; then
        echo "$name failed on $scenario:" >&2
        tail -5 "$work/stderr.txt" >&2
        echo "$scenario $name FAILED 0 0 0" >>"$results"
        return
    fi
    local ok=ok
    [ "$(cd "$out" && sha256sum -- * 2>/dev/null | sort)" = "$(cat "$sums")" ] || ok=MISMATCH
    local files requests connections
    files=$(wc -l <"$sums")
    requests=$(wc -l <"$work/counted.log")
    connections=$(cut -d' ' -f1 "$work/counted.log" | sort -u | wc -l)
    read -r wall user system peak <"$times"
    local cpu
    cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
    echo "$scenario $name $ok $wall $cpu $peak" >>"$results"
    echo "$scenario $name $files $requests $connections" >>"$counts"
    printf '  %-12s %-8s wall %7ss  cpu %7ss  requests/file %6s  connections/file %6s\n' "$name" "$ok" "$wall" \
        "$cpu" "$(awk -v r="$requests" -v f="$files" 'BEGIN { printf "%.2f", r / f }')" \
        "$(awk -v c="$connections" -v f="$files" 'BEGIN { printf "%.2f", c / f }')"
}

# list_fetch TOOL SCENARIO SUMS LIST: one run of TOOL over the URLs in LIST.
list_fetch() {
    local name=$1 scenario=$2 sums=$3 list=$4
    case "$name" in
        pelorin-get) list_run "$name" "$scenario" "$sums" "$tool" -i "$list" -j 8 --dir "$out" --quiet ;;
        baseline) list_run "$name" "$scenario" "$sums" "$PELORIN_BENCH_BASELINE" -i "$list" -j 8 --dir "$out" --quiet ;;
        curl) list_run "$name" "$scenario" "$sums" curl -s -f -Z --parallel-max 8 --output-dir "$out" \
            --remote-name-all $(cat "$list") ;;
        wget) list_run "$name" "$scenario" "$sums" wget -q -P "$out" -i "$list" ;;
        aria2c) list_run "$name" "$scenario" "$sums" aria2c -q -j 8 -d "$out" -i "$list" ;;
    esac
}

# list_rounds SCENARIO COUNT BASE: COUNT small files from BASE, every tool
# once a round in a new order.
list_rounds() {
    local scenario=$1 count=$2 base=$3
    local list="$work/$scenario-urls.txt" sums="$work/$scenario-sums.txt"
    (cd "$work/www/small" && ls | head -n "$count" | xargs sha256sum | sort) >"$sums"
    (cd "$work/www/small" && ls | head -n "$count" | sed "s|^|$base/small/|") >"$list"
    local tools=(pelorin-get curl wget aria2c) order tool_name
    [ -z "${PELORIN_BENCH_BASELINE:-}" ] || tools+=(baseline)
    echo "== $scenario: $count files of 64 KiB from $base, 8 at once (order seed $seed)"
    for order in $(orders "$scenario" "${tools[@]}"); do
        for tool_name in ${order//,/ }; do
            list_fetch "$tool_name" "$scenario" "$sums" "$list"
        done
    done
}

out="$work/out"
! wanted list || list_rounds list 200 "http://127.0.0.1:$nginx_port"
if wanted latency; then
    list_rounds latency-60-files 60 "http://127.0.0.1:$relay_port"
    : >"$work/counted.log"
    scenario latency-32MiB "$far_sum" "http://127.0.0.1:$relay_port/far32.bin" far32.bin
fi

# Several sources of one file: two relays of the same nginx, each giving at
# most 2 MB/s over all its connections together, as two busy mirrors; the
# tools fetch from one, from both, and from a refused source with a good one.
# Targets: both in at most 0.55 x the time from one, and the refused source
# costing at most one retry wait (pelorin-get's default, 1 s).
mirrors_fetch() {
    local name=$1 row=$2
    shift 2
    local further=("${@:2}")
    case "$name" in
        pelorin-get) run "$name" "$row" "$mirror_sum" "$1" "$tool" "$1" "${further[@]/#/--mirror=}" --dir "$out" \
            --quiet --parts 10 ;;
        aria2c) run "$name" "$row" "$mirror_sum" "$1" aria2c -q -x10 -s10 -k1M -d "$out" -o mirror.bin "$@" ;;
    esac
}
if wanted mirrors; then
    mirror_ports=()
    for _ in 1 2; do
        port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        python3 "$root/bench/latency_relay.py" "$port" "$nginx_port" 0 2000000 >"$work/mirror-$port.log" 2>&1 &
        mirror_pids+=($!)
        mirror_ports+=("$port")
        for _ in $(seq 100); do grep -q ready "$work/mirror-$port.log" 2>/dev/null && break; sleep 0.05; done
    done
    mirror_a="http://127.0.0.1:${mirror_ports[0]}/mirror.bin"
    mirror_b="http://127.0.0.1:${mirror_ports[1]}/mirror.bin"
    # Nothing listens on a port just freed: the refused source.
    refused="http://127.0.0.1:$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')/mirror.bin"
    echo "== mirrors: 10 MiB from sources of 2 MB/s each (order seed $seed)"
    for order in $(orders mirrors pelorin-get aria2c); do
        for tool_name in ${order//,/ }; do
            mirrors_fetch "$tool_name" mirrors-one "$mirror_a"
            mirrors_fetch "$tool_name" mirrors-two "$mirror_a" "$mirror_b"
            mirrors_fetch "$tool_name" mirrors-refused-first "$refused" "$mirror_a"
        done
    done
fi

# The speed limit. limit_run ROW NAME LIMIT BYTES FILES COMMAND...: one run
# into $out, which must then hold FILES (space-separated names), each with
# its sum; the rate is BYTES over the wall time, as a fraction of LIMIT KiB/s.
limit_results="$work/limit-results.txt"
: >"$limit_results"
limit_run() {
    local row=$1 name=$2 limit=$3 bytes=$4 files=$5
    shift 5
    rm -rf "$out" && mkdir -p "$out"
    local times="$work/time.txt"
    if ! /usr/bin/time -f "%e %U %S" -o "$times" "$@" >/dev/null 2>"$work/stderr.txt"; then
        echo "$name failed on $row:" >&2
        cat "$work/stderr.txt" >&2
        echo "$row $name FAILED 0 0" >>"$limit_results"
        return
    fi
    local ok=ok file
    for file in $files; do
        [ "$(sha256sum <"$out/$file" 2>/dev/null | cut -d' ' -f1)" = "$(grep " ./$file\$" "$work/limit-sums.txt" | cut -d' ' -f1)" ] ||
            ok=MISMATCH
    done
    read -r wall user system <"$times"
    local ratio cpu
    ratio=$(awk -v b="$bytes" -v w="$wall" -v l="$limit" 'BEGIN { printf "%.3f", b / w / (l * 1024) }')
    cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
    echo "$row $name $ok $ratio $cpu" >>"$limit_results"
    printf '  %-26s %-12s %-8s rate/limit %6s  cpu %6ss\n' "$row" "$name" "$ok" "$ratio" "$cpu"
}

# limit_row ROW LIMIT PARTS URL FILE: one file under LIMIT KiB/s.
limit_row() {
    local row=$1 limit=$2 parts=$3 url=$4 file=$5
    local bytes
    bytes=$(stat -c %s "$work/www/limit/$file")
    case "$tool_name" in
        pelorin-get) limit_run "$row" pelorin-get "$limit" "$bytes" "$file" \
            "$tool" "$url" --dir "$out" --quiet --parts "$parts" --limit "$limit" ;;
        aria2c) limit_run "$row" aria2c "$limit" "$bytes" "$file" \
            aria2c -q -x"$parts" -s"$parts" -k1M --max-overall-download-limit="${limit}K" -d "$out" -o "$file" "$url" ;;
    esac
}

if wanted limit; then
    echo "== limit: the speed limit next to aria2c (order seed $seed)"
    base="http://127.0.0.1:$nginx_port/limit"
    total_bytes=$(cat "$work/www/limit"/t?.bin | wc -c)
    for order in $(python3 -c 'import random, sys
r = random.Random(sys.argv[1] + "limit")
for _ in range(int(sys.argv[2])):
    tools = ["pelorin-get", "aria2c"]
    r.shuffle(tools)
    print(",".join(tools))' "$seed" "${PELORIN_BENCH_LIMIT_RUNS:-3}"); do
        for tool_name in ${order//,/ }; do
            for k in 512 2048 8192; do
                for parts in 1 10; do
                    limit_row "$k-KiB/s-n$parts" "$k" "$parts" "$base/l$k.bin" "l$k.bin"
                done
            done
            limit_row "2048-KiB/s-one-slow-of-ten" 2048 10 "http://127.0.0.1:$limit_lane_port/l2048.bin" l2048.bin
            case "$tool_name" in
                pelorin-get) limit_run "total-2048-KiB/s-j4" pelorin-get 2048 "$total_bytes" "t1.bin t2.bin t3.bin t4.bin" \
                    "$tool" "$base/t1.bin" "$base/t2.bin" "$base/t3.bin" "$base/t4.bin" --dir "$out" --quiet \
                    --jobs 4 --total-limit 2048 ;;
                aria2c) limit_run "total-2048-KiB/s-j4" aria2c 2048 "$total_bytes" "t1.bin t2.bin t3.bin t4.bin" \
                    aria2c -q -Z -j4 -x10 -s10 -k1M --max-overall-download-limit=2048K -d "$out" \
                    "$base/t1.bin" "$base/t2.bin" "$base/t3.bin" "$base/t4.bin" ;;
            esac
        done
    done
fi

echo
echo "== Summary (medians of $runs runs: wall s, cpu s, peak KiB; ratio = pelorin-get / best peer)"
python3 - "$results" <<'PY'
import statistics
import sys
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
runs = {}
for scenario, name, ok, wall, cpu, peak in rows:
    runs.setdefault(scenario, {}).setdefault(name, []).append((ok, float(wall), float(cpu), float(peak)))
for scenario, tools in runs.items():
    by = {}
    for name, results in tools.items():
        ok = "ok" if all(r[0] == "ok" for r in results) else next(r[0] for r in results if r[0] != "ok")
        by[name] = (ok,) + tuple(statistics.median(r[i] for r in results) for i in (1, 2, 3))
    print(f"{scenario}:")
    print(f"  {'tool':12} {'sha':8} {'wall':>8} {'cpu':>8} {'peak KiB':>10}")
    for name, (ok, wall, cpu, peak) in by.items():
        print(f"  {name:12} {ok:8} {wall:8.2f} {cpu:8.2f} {peak:10.0f}")
    me = by.get("pelorin-get")
    peers = {n: v for n, v in by.items() if n not in ("pelorin-get", "baseline") and v[0] == "ok"}
    if not me or me[0] != "ok" or not peers:
        continue
    for index, label in ((1, "wall"), (2, "cpu"), (3, "peak memory")):
        best_name, best = min(peers.items(), key=lambda item: item[1][index])
        print(f"  {label:12} ratio to best peer ({best_name}): {me[index] / max(best[index], 1e-9):.2f}")
    if "baseline" in by and by["baseline"][0] == "ok":
        base = by["baseline"]
        print(f"  {'vs baseline':12} wall {me[1] / base[1]:.2f}  cpu {me[2] / base[2]:.2f}  peak {me[3] / base[3]:.2f}")
    if scenario.startswith("1GiB") and "curl" in peers and "aria2c" in peers:
        curl, aria = peers["curl"], peers["aria2c"]
        def target(label, mine, bound):
            print(f"  target {label:22} {mine:8.2f} vs {bound:8.2f}  {'met' if mine <= bound else 'MISSED'}")
        target("wall <= 0.9 x curl:", me[1], 0.9 * curl[1])
        target("cpu <= curl:", me[2], curl[2])
        target("peak <= aria2c:", me[3], aria[3])
    if scenario in ("list", "latency-60-files", "latency-32MiB"):
        bound = 1.1 if scenario == "latency-32MiB" else 1.0
        best = min(v[1] for v in peers.values())
        print(f"  target wall <= {bound} x best peer: {me[1]:.2f} vs {bound * best:.2f}  "
              f"{'met' if me[1] <= bound * best else 'MISSED'}")
    if scenario == "100MiB-one-slow-of-ten":
        best = min(v[1] for v in peers.values())
        print(f"  target wall <= best of aria2c, axel: {me[1]:.2f} vs {best:.2f}  {'met' if me[1] <= best else 'MISSED'}")
    elif scenario.startswith("100MiB-8") and "aria2c" in peers:
        aria = peers["aria2c"]
        print(f"  target wall <= aria2c:        {me[1]:.2f} vs {aria[1]:.2f}  {'met' if me[1] <= aria[1] else 'MISSED'}")
PY
python3 - "$results" <<'PY'
import statistics
import sys
walls = {}
for line in open(sys.argv[1]):
    scenario, name, ok, wall = line.split()[:4]
    if scenario.startswith("mirrors-"):
        walls.setdefault(name, {}).setdefault(scenario, []).append(float(wall) if ok == "ok" else None)
if walls:
    print()
    print("== mirrors (medians): two sources / one; a refused first source - one source, s")
    for name, rows in walls.items():
        med = {row: (statistics.median(v) if None not in v else None) for row, v in rows.items()}
        one, two, refused = (med.get(k) for k in ("mirrors-one", "mirrors-two", "mirrors-refused-first"))
        if None in (one, two, refused):
            print(f"  {name:12} a run failed")
            continue
        line = f"  {name:12} two/one {two / one:5.2f}  refused-first extra {refused - one:5.2f} s"
        if name == "pelorin-get":
            line += "  targets: two/one <= 0.55 " + ("met" if two / one <= 0.55 else "MISSED")
            line += ", extra <= 1 s " + ("met" if refused - one <= 1.0 else "MISSED")
        print(line)
PY
[ ! -s "$counts" ] || python3 - "$counts" <<'PY'
import statistics
import sys
rows = {}
for line in open(sys.argv[1]):
    scenario, name, files, requests, connections = line.split()
    rows.setdefault(scenario, {}).setdefault(name, []).append(
        (int(requests) / int(files), int(connections) / int(files)))
print()
print("== requests and connections per file, as the server counted them (medians)")
for scenario, tools in rows.items():
    print(f"{scenario}:")
    for name, values in tools.items():
        print(f"  {name:12} requests/file {statistics.median(v[0] for v in values):6.2f}"
              f"  connections/file {statistics.median(v[1] for v in values):6.2f}")
PY
[ ! -s "$limit_results" ] || python3 - "$limit_results" <<'PY'
import statistics
import sys
rows = {}
for line in open(sys.argv[1]):
    row, name, ok, ratio, cpu = line.split()
    rows.setdefault(row, {}).setdefault(name, []).append((ok, float(ratio), float(cpu)))
print()
print("== limit (medians): achieved rate / limit, cpu s; targets 0.95 to 1.02, cpu <= max(2 x aria2c, 0.3 s)")
print(f"  {'row':28} {'pelorin-get':>18} {'aria2c':>18}  {'cpu ratio':>9}  target")
for row, tools in rows.items():
    def med(name):
        results = tools.get(name, [])
        if not results or any(r[0] != "ok" for r in results):
            return None
        return statistics.median(r[1] for r in results), statistics.median(r[2] for r in results)
    me, aria = med("pelorin-get"), med("aria2c")
    show = lambda v: f"{v[0]:6.3f} {v[1]:6.2f} s" if v else "failed"
    verdict = "-"
    ratio = "-"
    if me and aria:
        ratio = f"{me[1] / max(aria[1], 1e-9):.2f}"
        ok = 0.95 <= me[0] <= 1.02 and me[1] <= max(2 * aria[1], 0.3)
        verdict = "met" if ok else "MISSED"
    print(f"  {row:28} {show(me):>18} {show(aria):>18}  {ratio:>9}  {verdict}")
PY
