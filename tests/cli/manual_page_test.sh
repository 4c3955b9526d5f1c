#!/usr/bin/env bash
# manual_page_test.sh PAGE: the manual page renders without a warning.
set -euo pipefail
warnings=$(MANWIDTH=80 man --warnings -l "$1" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
