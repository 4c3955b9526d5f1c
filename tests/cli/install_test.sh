#!/usr/bin/env bash
# install_test.sh BUILD_DIR: "cmake --install" into a scratch prefix puts both
# programs, their manual pages (compressed), the bash completion, the
# copyright and the changelog in their places; the installed pelorin-get runs;
# the completion offers every option of --help and values after "=".
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/pelorin-get bin/pelorin-installer share/man/man1/pelorin-get.1.gz \
    share/man/man1/pelorin-installer.1.gz share/bash-completion/completions/pelorin-get \
    share/doc/pelorin/copyright share/doc/pelorin/changelog.gz; do
    [ -f "$prefix/$file" ] || fail "not installed: $file"
done
for file in share/man/man1/pelorin-get.1.gz share/man/man1/pelorin-installer.1.gz share/doc/pelorin/changelog.gz; do
    gzip -t "$prefix/$file" || fail "not gzip: $file"
done
"$prefix/bin/pelorin-get" -V | grep -q '^pelorin-get [0-9]' || fail "the installed pelorin-get -V"

# shellcheck source=/dev/null
source "$prefix/share/bash-completion/completions/pelorin-get"
# Completes the last word of a command line split as bash splits it with the
# default COMP_WORDBREAKS: "--dir=/tm" is the words "--dir" "=" "/tm".
complete_line() {
    local words=() word
    read -r -a words <<<"$1"
    [[ $1 == *" " ]] && words+=("")
    COMP_WORDS=()
    for word in "${words[@]}"; do
        if [[ $word == *=* ]]; then
            COMP_WORDS+=("${word%%=*}" "=")
            [ -n "${word#*=}" ] && COMP_WORDS+=("${word#*=}")
        else
            COMP_WORDS+=("$word")
        fi
    done
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _pelorin_get
    printf '%s\n' "${COMPREPLY[@]}" | sort
}
# The same with "=" left out of COMP_WORDBREAKS: one word per option.
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _pelorin_get
    printf '%s\n' "${COMPREPLY[@]}" | sort
}
# Every option of a command's --help section is offered, and nothing more.
help_options() {
    "$prefix/bin/pelorin-get" --help | awk -v probe="$1" '
        /^Usage: pelorin-get probe/ { inprobe = 1 }
        /^Usage: pelorin-get \[get\]/ { inprobe = 0 }
        inprobe == probe' | sed -nE 's/^ +((-[a-zA-Z], )?--[a-z0-9-]+=?).*/\1/p' | tr -s ', ' '\n\n' | sort -u
}
diff <(help_options 0) <(complete_line "pelorin-get -" | sort -u) || fail "get: the completion's options differ from --help"
# probe's section leaves out the --help that every command takes.
diff <( (help_options 1; printf '%s\n' --help -h) | sort -u) <(complete_line "pelorin-get probe -" | sort -u) ||
    fail "probe: the completion's options differ from --help"

[ "$(complete_line "pelorin-get --out")" = "--output=" ] || fail "--out does not complete to --output="
[ "$(complete_line "pelorin-get pro")" = "probe" ] || fail "pro does not complete to probe"
[ "$(complete_line "pelorin-get --progress=j")" = "json" ] || fail "--progress=j"
[ "$(complete_line "pelorin-get --progress=" | tr '\n' ' ')" = "json line " ] || fail "--progress="
[ "$(complete_words pelorin-get --progress=j)" = "--progress=json" ] || fail "--progress=j as one word"
mkdir "$prefix/folder-a" "$prefix/folder-b"
touch "$prefix/folder-file"
[ "$(complete_line "pelorin-get --dir=$prefix/folder-" | tr '\n' ' ')" = "$prefix/folder-a $prefix/folder-b " ] ||
    fail "--dir= does not complete folders only"
cd "$prefix/bin"
[ "$(complete_line "pelorin-get -o pelorin-g")" = "pelorin-get" ] || fail "-o does not complete file names"
[ "$(complete_line "pelorin-get --output=pelorin-g")" = "pelorin-get" ] || fail "--output= does not complete file names"
echo "installed and completed"
