#!/usr/bin/env bash
# package.sh [build-dir] [cmake arguments...]: the Debian package of a release
# build (stripped, without the demo overrides and the tests), in build-dir
# (default: build-package). A maker names the installer's package there:
#   -DPELORIN_PACKAGE_URL=https://... -DPELORIN_PRODUCT_NAME=... -DPELORIN_PACKAGE_SHA256=<hex>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-package}
shift || true
# Debian's hardening flags (fortified functions, stack protection, read-only
# relocations bound at start), as a package built by Debian's tools gets.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
linker=$(dpkg-buildflags --get LDFLAGS)
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release -DPELORIN_DEMO_OVERRIDES=OFF -DPELORIN_BUILD_TESTS=OFF \
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
    "-DCMAKE_EXE_LINKER_FLAGS=$linker" "-DCMAKE_SHARED_LINKER_FLAGS=$linker" "$@"
cd "$dir"
rm -f pelorin_*.deb
cpack -G DEB >/dev/null
ls "$dir"/pelorin_*.deb
