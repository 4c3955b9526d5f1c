#!/usr/bin/env bash
# compat.sh [--short]: pelorin-get against real server programs on loopback.
#
# Each server runs on a free 127.0.0.1 port with a configuration of its own in
# a temporary folder: nginx, Apache 2.4, lighttpd, busybox httpd, Python's
# http.server (HTTP/1.0, no ranges), pyftpdlib and ProFTPD (vsftpd is left
# out: its package conflicts with ProFTPD's). Rows add the variants users
# commonly run: keep-alive off, Apache's "MaxRanges none", compression
# filters, and FTP's anonymous and local accounts (a local login that is not
# chrooted starts in its home, not at "/"). For every row, files of 0, 1, 8193
# bytes and 20 MiB are fetched with 1 and 10 parts, a name with a space and
# UTF-8, a folder's listing through the redirect to its trailing slash (a
# listing has no length), and one 20 MiB download is killed and resumed; every
# SHA-256 is checked. Prints a table of row x outcome:
#   ok      right bytes (and, for "resume", the second run went on from where
#           the first was killed)
#   ok*     resume against a server without ranges: starting over is right
#   FAIL    wrong bytes, failed, or a resume that started over at 0
#   -       the server offers no such thing
#
# --short: nginx, Python's http.server, pyftpdlib and ProFTPD only (CI).
# Installs the Debian packages it needs when run as root. PELORIN_GET names
# the tool (default: build/cli/pelorin-get). Exit status 1 when a cell FAILs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tool=${PELORIN_GET:-$root/build/cli/pelorin-get}
short=false
[ "${1:-}" = "--short" ] && short=true
python=/usr/bin/python3

# shellcheck source=scripts/loopback-nginx.sh
source "$root/scripts/loopback-nginx.sh"

packages=(nginx-light python3 python3-pyftpdlib proftpd-core curl)
$short || packages+=(apache2-bin lighttpd busybox)
bash "$root/scripts/install-deps.sh" "${packages[@]}" >/dev/null
[ -x "$tool" ] || { echo "compat.sh: $tool is missing; build first" >&2; exit 2; }

work=$(mktemp -d /tmp/pelorin-compat-XXXXXX)
chmod 755 "$work" # servers that drop to another user read the files
server_pid=""
stop_server() {
    nginx_stop
    if [ -n "$server_pid" ]; then
        kill -- "-$server_pid" 2>/dev/null || kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
        server_pid=""
    fi
}
trap 'stop_server; rm -rf "$work"' EXIT

if [ "$(id -u)" = 0 ]; then run_user=nobody run_group=nogroup; else run_user=$(id -un) run_group=$(id -gn); fi
free_port() { $python -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# wait_port PORT: until something accepts there, or 5 s.
wait_port() {
    local _
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}
# Starts a server command in a process group of its own.
spawn() { setsid "$@" >"$dir/console.log" 2>&1 & server_pid=$!; }

www=$work/www
utf8_name=$'sp ace \xc3\xbc\xe2\x82\xac.bin'
utf8_url='sp%20ace%20%C3%BC%E2%82%AC.bin'
mkdir -p "$www/dir"
: >"$www/size0.bin"
head -c 1 /dev/urandom >"$www/size1.bin"
head -c 8193 /dev/urandom >"$www/size8193.bin"
head -c $((20 << 20)) /dev/urandom >"$www/size20m.bin"
head -c 8193 /dev/urandom >"$www/$utf8_name"
for f in a.txt b.bin; do echo "$f" >"$www/dir/$f"; done
chmod -R a+rX "$www"
sha() { sha256sum "$1" | cut -d' ' -f1; }

# Bytes a segment header file records as written; -1 while unreadable.
written() {
    $python - "$1" <<'PY'
import struct, sys
try:
    data = open(sys.argv[1], "rb").read()
    count = struct.unpack_from("<i", data, 2060)[0]
    total = 0
    for i in range(count):
        start, end, current = struct.unpack_from("<qqq", data, 2064 + 24 * i)
        if current >= 0:
            total += current - start
    print(total)
except Exception:
    print(-1)
PY
}

# --- servers: each sets base (URL of $www), kind (http|ftp), listing (yes|no)
# and, for FTP, ftplog (a log with the REST commands received).

start_nginx() { # $1: extra server directives
    nginx_start "$dir" "$www" 256 "default_type application/octet-stream; access_log off;" "autoindex on; $1" || return 1
    base=http://127.0.0.1:$nginx_port kind=http listing=yes
}

start_apache() { # $1: extra directives
    local port; port=$(free_port)
    local modules=/usr/lib/apache2/modules
    cat >"$dir/httpd.conf" <<CONF
ServerRoot "$dir"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile $dir/httpd.pid
ErrorLog $dir/error.log
DefaultRuntimeDir $dir
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule dir_module $modules/mod_dir.so
LoadModule autoindex_module $modules/mod_autoindex.so
LoadModule filter_module $modules/mod_filter.so
LoadModule deflate_module $modules/mod_deflate.so
User $run_user
Group $run_group
DocumentRoot "$www"
<Directory "$www">
    Options +Indexes
    Require all granted
</Directory>
$1
CONF
    spawn /usr/sbin/apache2 -f "$dir/httpd.conf" -DFOREGROUND
    wait_port "$port" || return 1
    base=http://127.0.0.1:$port kind=http listing=yes
}

start_lighttpd() { # $1: extra settings
    local port; port=$(free_port)
    cat >"$dir/lighttpd.conf" <<CONF
server.document-root = "$www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$dir/error.log"
server.username = "$run_user"
server.groupname = "$run_group"
server.modules += ("mod_dirlisting")
dir-listing.activate = "enable"
mimetype.assign = ("" => "application/octet-stream")
$1
CONF
    # Opened after it has become that user.
    : >"$dir/error.log"
    chown "$run_user:$run_group" "$dir/error.log"
    chmod 755 "$dir"
    spawn /usr/sbin/lighttpd -D -f "$dir/lighttpd.conf"
    wait_port "$port" || return 1
    base=http://127.0.0.1:$port kind=http listing=yes
}

start_busybox() {
    local port; port=$(free_port)
    spawn busybox httpd -f -p "127.0.0.1:$port" -h "$www"
    wait_port "$port" || return 1
    base=http://127.0.0.1:$port kind=http listing=no
}

start_python_http() {
    local port; port=$(free_port)
    spawn $python -m http.server --bind 127.0.0.1 --directory "$www" "$port"
    wait_port "$port" || return 1
    base=http://127.0.0.1:$port kind=http listing=yes
}

start_pyftpdlib() { # $1: user info for the URL ("" or "alice:pw@")
    local port; port=$(free_port)
    cat >"$dir/ftp.py" <<'PY'
import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
root, port, log = sys.argv[1], int(sys.argv[2]), sys.argv[3]
logging.basicConfig(filename=log, level=logging.DEBUG)
authorizer = DummyAuthorizer()
authorizer.add_user("alice", "pw", root, perm="elr")
authorizer.add_anonymous(root, perm="elr")
FTPHandler.authorizer = authorizer
FTPServer(("127.0.0.1", port), FTPHandler).serve_forever()
PY
    spawn $python "$dir/ftp.py" "$www" "$port" "$dir/commands.log"
    wait_port "$port" || return 1
    base=ftp://${1}127.0.0.1:$port kind=ftp listing=no ftplog=$dir/commands.log
}

# $1: user info for the URL ("" or "alice:pw@"); $2: "home" for local logins
# that are not chrooted.
start_proftpd() {
    local port; port=$(free_port)
    local hash; hash=$(openssl passwd -6 -salt pelorincompat pw)
    local home="::$www:/bin/sh"
    printf 'alice:%s:%s:%s%s\n%s:*:%s:%s%s\n' "$hash" "$(id -u)" "$(id -g)" "$home" \
        "$(id -un)" "$(id -u)" "$(id -g)" "$home" >"$dir/passwd"
    printf '%s:x:%s:\n' "$(id -gn)" "$(id -g)" >"$dir/group"
    chmod 600 "$dir/passwd" "$dir/group"
    cat >"$dir/proftpd.conf" <<CONF
ServerType standalone
ServerName "compat"
DefaultAddress 127.0.0.1
SocketBindTight on
UseIPv6 off
Port $port
PassivePorts 49152 65534
MaxInstances 100
User $(id -un)
Group $(id -gn)
PidFile $dir/proftpd.pid
ScoreboardFile $dir/proftpd.scoreboard
SystemLog $dir/system.log
LogFormat commands "%P %m %J %b"
ExtendedLog $dir/commands.log ALL commands
TransferLog none
WtmpLog off
DelayEngine off
UseReverseDNS off
AuthPAM off
AuthOrder mod_auth_file.c
AuthUserFile $dir/passwd
AuthGroupFile $dir/group
RequireValidShell off
UseFtpUsers off
RootLogin on
$([ "${2:-}" = home ] || echo "DefaultRoot ~")
<Limit WRITE>
  DenyAll
</Limit>
<Anonymous $www>
  User $(id -un)
  Group $(id -gn)
  UserAlias anonymous $(id -un)
  RequireValidShell off
</Anonymous>
CONF
    spawn /usr/sbin/proftpd --nodaemon --quiet -c "$dir/proftpd.conf"
    wait_port "$port" || return 1
    base=ftp://${1}127.0.0.1:$port kind=ftp listing=no ftplog=$dir/commands.log
}

# --- checks

get() { timeout 120 "$tool" "$@" --quiet --retry-wait=200 --timeout=10000 >/dev/null 2>&1; }

# check_file URL NAME PARTS: ok when NAME arrives byte for byte.
check_file() {
    local out; out=$(mktemp -d "$work/out-XXXXXX")
    if get "$1" --dir="$out" --parts="$3" && [ -f "$out/$2" ] && [ "$(sha "$out/$2")" = "$(sha "$www/$2")" ]; then
        echo ok
    else
        echo FAIL
    fi
    rm -rf "$out"
}

# check_listing: the folder without its slash; the one file saved must be
# what the final URL serves.
check_listing() {
    [ "$listing" = yes ] || { echo -; return; }
    local out; out=$(mktemp -d "$work/out-XXXXXX")
    local saved
    if get "$base/dir" --dir="$out" --parts=10 && saved=$(ls -A "$out") && [ "$(echo "$saved" | wc -l)" = 1 ] &&
        [ "$(sha "$out/$saved")" = "$(curl -s "$base/dir/" | sha256sum | cut -d' ' -f1)" ]; then
        echo ok
    else
        echo FAIL
    fi
    rm -rf "$out"
}

# check_resume: one connection, slowed down, killed once 2 MiB are written;
# the second run must go on from there (or start over where the server has
# no ranges) and give the right bytes.
check_resume() {
    local out; out=$(mktemp -d "$work/out-XXXXXX")
    local url=$base/size20m.bin header
    # Whether the server restarts mid-file, asked with curl rather than with
    # the tool under test.
    local ranges=no
    [ "$(curl -s -r 1-1 "$url" | wc -c)" = 1 ] && ranges=yes
    "$tool" "$url" --dir="$out" --parts=1 --limit=4000 --quiet >/dev/null 2>&1 &
    local pid=$! done_bytes=-1 _
    for _ in $(seq 200); do
        # Named after the task number the tool chose.
        header=$(ls "$out"/size20m.bin.kxsegment_*_header 2>/dev/null | head -n 1)
        done_bytes=$(written "${header:-$out/none}")
        [ "$done_bytes" -ge $((2 << 20)) ] && break
        sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    local logged=0
    [ "$kind" = ftp ] && logged=$(wc -l <"$ftplog")
    local trace=$out.trace
    timeout 120 "$tool" "$url" --dir="$out" --parts=1 --verbose --retry-wait=200 >/dev/null 2>"$trace" || true
    local from=-1
    if [ "$kind" = http ]; then
        from=$(awk '/CHttpDownloader send request/ { want = 1 } want && /^Range: bytes=/ { sub(/^Range: bytes=/, ""); sub(/-.*/, ""); print; exit }' "$trace")
    else
        from=$(tail -n +"$((logged + 1))" "$ftplog" | grep -o 'REST [0-9]*' | awk '{ if ($2 > max) max = $2 } END { print max + 0 }')
    fi
    from=${from:--1}
    if [ ! -f "$out/size20m.bin" ] || [ "$(sha "$out/size20m.bin")" != "$(sha "$www/size20m.bin")" ]; then
        echo FAIL
    elif [ "$ranges" = no ]; then
        echo 'ok*'
    # A resumed segment starts up to a few KiB before what its header recorded.
    elif [ "$done_bytes" -gt 0 ] && [ "$from" -gt 0 ] && [ $((from + 4096)) -ge "$done_bytes" ]; then
        echo ok
    else
        echo FAIL
    fi
    rm -rf "$out" "$trace"
}

columns=(0x1 0x10 1x1 1x10 8193x1 8193x10 20Mx1 20Mx10 name listing resume)
printf '%-32s' server
printf ' %-7s' "${columns[@]}"
printf '\n'
failures=0

# row LABEL START-COMMAND [ARGUMENT]
row() {
    local label=$1
    shift
    dir=$(mktemp -d "$work/server-XXXXXX")
    if ! "$@"; then
        printf '%-32s could not start: %s\n' "$label" "$(cat "$dir"/*.log 2>/dev/null | tail -3)"
        failures=$((failures + 1))
        stop_server
        return
    fi
    local cells=() size parts
    for size in 0 1 8193 20m; do
        for parts in 1 10; do
            cells+=("$(check_file "$base/size$size.bin" "size$size.bin" "$parts")")
        done
    done
    cells+=("$(check_file "$base/$utf8_url" "$utf8_name" 10)")
    cells+=("$(check_listing)")
    cells+=("$(check_resume)")
    stop_server
    printf '%-32s' "$label"
    printf ' %-7s' "${cells[@]}"
    printf '\n'
    local cell
    for cell in "${cells[@]}"; do
        [ "$cell" = FAIL ] && failures=$((failures + 1))
    done
    return 0
}

row "nginx" start_nginx ""
if ! $short; then
    row "nginx, keep-alive off" start_nginx "keepalive_timeout 0;"
    row "nginx, gzip" start_nginx "gzip on; gzip_types *; gzip_min_length 0;"
    row "Apache 2.4" start_apache ""
    row "Apache 2.4, keep-alive off" start_apache "KeepAlive Off"
    row "Apache 2.4, MaxRanges none" start_apache "MaxRanges none"
    row "Apache 2.4, deflate" start_apache "SetOutputFilter DEFLATE"
    row "lighttpd" start_lighttpd ""
    row "lighttpd, keep-alive off" start_lighttpd "server.max-keep-alive-requests = 0"
    row "busybox httpd" start_busybox
fi
row "Python http.server (HTTP/1.0)" start_python_http
row "pyftpdlib, anonymous" start_pyftpdlib ""
$short || row "pyftpdlib, user" start_pyftpdlib "alice:pw@"
$short || row "ProFTPD, anonymous" start_proftpd ""
row "ProFTPD, user" start_proftpd "alice:pw@"
$short || row "ProFTPD, user not chrooted" start_proftpd "alice:pw@" home

if [ "$failures" -gt 0 ]; then
    echo "compat.sh: $failures failed" >&2
    exit 1
fi
