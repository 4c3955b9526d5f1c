#!/usr/bin/env bash
# Installs the Debian packages that are missing: with no argument those the
# build, the tests, the demo and CI need; with --demo only those that configure,
# build and run the demo; otherwise the packages named.
set -euo pipefail
build=(
    build-essential cmake ninja-build pkg-config
    libpoco-dev libboost-dev libboost-iostreams-dev liburing-dev
    libgtest-dev libgmock-dev qt6-base-dev
)
demo=(nginx-light fonts-dejavu-core)
tests=(openssl python3 python3-pyftpdlib proftpd-core curl man-db clang libclang-rt-14-dev lintian)
if [ $# -eq 0 ]; then
    packages=("${build[@]}" "${demo[@]}" "${tests[@]}")
elif [ "$1" = --demo ]; then
    packages=("${build[@]}" "${demo[@]}")
else
    packages=("$@")
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
