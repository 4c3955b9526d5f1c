#!/usr/bin/env bash
# The main job: installs what is missing, builds, serves a sample file with
# nginx on a free loopback port, probes it with pelorin-get, downloads it over
# ten connections and checks the download's SHA-256.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" "$root/build"
tool="$root/build/cli/pelorin-get"

work=$(mktemp -d)
nginx_pid=""
cleanup() {
    if [ -n "$nginx_pid" ]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/temp"
head -c 8388608 /dev/urandom >"$work/www/sample.bin"
mkdir -p "$work/downloads"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 64; }
http {
    default_type application/octet-stream;
    access_log $work/access.log;
    client_body_temp_path $work/temp/body;
    proxy_temp_path $work/temp/proxy;
    fastcgi_temp_path $work/temp/fastcgi;
    uwsgi_temp_path $work/temp/uwsgi;
    scgi_temp_path $work/temp/scgi;
    server {
        listen 127.0.0.1:$port;
        root $work/www;
    }
}
CONF
/usr/sbin/nginx -p "$work/" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.05
done

url="http://127.0.0.1:$port/sample.bin"
echo "== pelorin-get probe $url"
"$tool" probe "$url"
echo
echo "== pelorin-get $url --dir downloads --sha256 ..."
expected=$(sha256sum "$work/www/sample.bin" | cut -d' ' -f1)
"$tool" "$url" --dir "$work/downloads" --sha256 "$expected"
echo "SHA-256 of the download matches: $expected"
echo
echo "== pelorin-get http://127.0.0.1:$port/missing.bin (a missing file)"
"$tool" "http://127.0.0.1:$port/missing.bin" --dir "$work/downloads" || echo "(exit status $?)"
