#!/usr/bin/env bash
# package.sh [build-dir] [cmake arguments...]: the Debian package of a release
# build (stripped, without the demo overrides and the tests), in build-dir
# (default: build-package). A maker names the installer's package there:
#   -DPELORIN_PACKAGE_URL=https://... -DPELORIN_PRODUCT_NAME=... -DPELORIN_PACKAGE_SHA256=<hex>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-package}
shift || true
"$root/scripts/build.sh" "$dir" -DCMAKE_BUILD_TYPE=Release -DPELORIN_DEMO_OVERRIDES=OFF -DPELORIN_BUILD_TESTS=OFF "$@"
cd "$dir"
rm -f pelorin_*.deb
cpack -G DEB >/dev/null
ls "$dir"/pelorin_*.deb
