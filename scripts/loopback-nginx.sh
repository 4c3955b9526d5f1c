# shellcheck shell=bash
# Sourced (bash) by the scripts that serve files from a throw-away nginx on a
# free loopback port: scripts/demo.sh, bench/bench.sh, bench/worker_bench.sh.

nginx_pid=""
nginx_port=""

# nginx_start DIR ROOT CONNECTIONS HTTP SERVER [MAIN]
# Serves the folder ROOT at http://127.0.0.1:$nginx_port/ from an nginx in the
# background whose configuration, pid, error log and temporary files go into
# the existing folder DIR. CONNECTIONS is its worker_connections; HTTP,
# SERVER and MAIN are further directives for the http block, the server
# block and the main context. Sets nginx_port and nginx_pid; fails when
# nginx ends or does not accept connections within about 5 s.
nginx_start() {
    local dir=$1 root=$2 connections=$3 http=$4 server=$5 main=${6:-}
    nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    mkdir -p "$dir/temp"
    cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
$main
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections $connections; }
http {
    $http
    client_body_temp_path $dir/temp/body;
    proxy_temp_path $dir/temp/proxy;
    fastcgi_temp_path $dir/temp/fastcgi;
    uwsgi_temp_path $dir/temp/uwsgi;
    scgi_temp_path $dir/temp/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        root $root;
        $server
    }
}
CONF
    /usr/sbin/nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" &
    nginx_pid=$!
    local _
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && return 0
        kill -0 "$nginx_pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "nginx did not start; its log:" >&2
    cat "$dir/error.log" >&2 2>/dev/null || true
    return 1
}

# nginx_stop: ends the nginx that nginx_start started, if any.
nginx_stop() {
    if [ -n "$nginx_pid" ]; then
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
        nginx_pid=""
    fi
}
