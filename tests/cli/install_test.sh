#!/usr/bin/env bash
# install_test.sh BUILD_DIR: "cmake --install" into a scratch prefix puts both
# programs, the manual page and the bash completion in their places; the
# installed pelorin-get runs; the completion offers every option of --help.
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/pelorin-get bin/pelorin-installer share/man/man1/pelorin-get.1 \
    share/bash-completion/completions/pelorin-get; do
    [ -f "$prefix/$file" ] || fail "not installed: $file"
done
"$prefix/bin/pelorin-get" -V | grep -q '^pelorin-get [0-9]' || fail "the installed pelorin-get -V"

# shellcheck source=/dev/null
source "$prefix/share/bash-completion/completions/pelorin-get"
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _pelorin_get
    printf '%s\n' "${COMPREPLY[@]}"
}
offered=$(complete_words pelorin-get --)
for option in $("$prefix/bin/pelorin-get" --help | grep -o -- '--[a-z0-9-]*' | sort -u); do
    grep -qx -- "$option=\?" <<<"$offered" || fail "completion does not offer $option"
done
[ "$(complete_words pelorin-get --out)" = "--output=" ] || fail "--out does not complete to --output="
[ "$(complete_words pelorin-get pro)" = "probe" ] || fail "pro does not complete to probe"
[ "$(complete_words pelorin-get --progress=j)" = "--progress=json" ] || fail "--progress=j"
cd "$prefix/bin"
[ "$(complete_words pelorin-get -o pelorin-g)" = "pelorin-get" ] || fail "-o does not complete file names"
echo "installed and completed"
