#!/usr/bin/env bash
# The main job: installs what is missing, builds the two programs it runs
# (scripts/test.sh builds the rest), and runs the installer program against a
# local server. nginx on a free loopback port serves a
# generated sample package (a shell script that writes the arguments it
# received to a file, sleeps a moment and exits), throttled so the progress
# moves. The installer gets this demo package through its PELORIN_DEMO_*
# environment variables (the package URL and its SHA-256, so the package is
# verified before it runs), runs under Qt's offscreen platform when there is
# no display, and the script prints what the package received and the log.
# Afterwards pelorin-get probes the same server once.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" --demo
"$root/scripts/build.sh" "$root/build" --target pelorin-installer --target pelorin-get
installer="$root/build/app/pelorin-installer"
tool="$root/build/cli/pelorin-get"

. "$root/scripts/loopback-nginx.sh"
work=$(mktemp -d)
cleanup() {
    nginx_stop
    rm -rf "$work"
}
trap cleanup EXIT

# The sample package. Everything after "exit" is padding, so the download
# takes a few seconds at the server's pace.
mkdir -p "$work/www/download/cv" "$work/data"
package="$work/www/download/cv/corvane-setup.exe"
received="$work/received.txt"
{
    echo '#!/bin/sh'
    echo "printf '%s\n' \"\$@\" > '$received'"
    echo 'sleep 1'
    echo 'exit 0'
    head -c 3000000 /dev/urandom | base64 | sed 's/^/# /'
} >"$package"
sha256=$(sha256sum "$package" | cut -d' ' -f1)

nginx_start "$work" "$work/www" 64 \
    "default_type application/octet-stream; access_log $work/access.log;" \
    "limit_rate 80k;"

url="http://127.0.0.1:$nginx_port/download/cv/corvane-setup.exe"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM=offscreen
fi
echo "== pelorin-installer: package $url ($(stat -c %s "$package") bytes, SHA-256 $sha256)"
mkdir -m 700 "$work/runtime"
start=$(date +%s.%N)
status=0
XDG_RUNTIME_DIR="$work/runtime" \
XDG_DATA_HOME="$work/data" \
PELORIN_DEMO_PACKAGE_URL="$url" \
PELORIN_DEMO_PACKAGE_SHA256="$sha256" \
PELORIN_DEMO_ECHO_PROGRESS=1 \
    timeout 300 "$installer" || status=$?
echo "== pelorin-installer exited with status $status after $(python3 -c "print(f'{$(date +%s.%N) - $start:.1f}')") s"
echo
echo "== The package received these arguments:"
if [ -f "$received" ]; then cat "$received"; else echo "(nothing: the package did not run)"; fi
echo
data="$work/data/Pelorin/Corvane"
echo "== Left in the data folder $data:"
ls -A "$data"
echo
echo "== Pelorin.log:"
cat "$data/Pelorin.log"
echo
echo "== pelorin-get probe $url"
"$tool" probe "$url"
echo
echo "== pelorin-get $url --dir downloads --sha256 $sha256"
mkdir -p "$work/downloads"
"$tool" "$url" --dir "$work/downloads" --sha256 "$sha256" --quiet
echo "SHA-256 of the download matches."
echo
exit "$status"
