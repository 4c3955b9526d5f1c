#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; with
# arguments, only the packages named (those not installed yet).
set -euo pipefail
packages=("$@")
[ $# -gt 0 ] || packages=(
    build-essential cmake ninja-build pkg-config
    libpoco-dev libboost-dev libboost-iostreams-dev liburing-dev
    libgtest-dev libgmock-dev qt6-base-dev fonts-dejavu-core
    nginx-light openssl python3 python3-pyftpdlib proftpd-core curl man-db
    clang libclang-rt-14-dev
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
