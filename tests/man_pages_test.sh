#!/bin/sh
# Every manual page renders without a single groff warning, both in UTF-8
# and in ASCII (what man uses under LANG=C). A page's source is ASCII, and
# Japanese stands only in the strings defined at its top, which fall back
# to a reading where the output has no glyph for it. With a build folder,
# `cmake --install` must put every page beside the programs.
#
#   tests/man_pages_test.sh DOCS_DIR [BUILD_DIR]
set -u
docs=$1
build=${2:-}
failed=0
fail() {
    echo "FAIL: $*"
    failed=1
}

pages=$(ls "$docs"/*.1 2>/dev/null)
[ -n "$pages" ] || fail "no manual pages in $docs"
for page in $pages; do
    name=$(basename "$page")
    if LC_ALL=C grep -n '[^[:print:][:space:]]' "$page" >/dev/null; then
        fail "$name: bytes other than ASCII (write Japanese as \\[uXXXX] in a string at the top):"
        LC_ALL=C grep -n '[^[:print:][:space:]]' "$page"
    fi
    if grep -n '\\\[u' "$page" | grep -v -e '^[0-9]*:\.[[:space:]]*ds ' -e '^[0-9]*:\.ie c' >/dev/null; then
        fail "$name: a \\[uXXXX] outside the strings at the top (LANG=C would drop it):"
        grep -n '\\\[u' "$page" | grep -v -e '^[0-9]*:\.[[:space:]]*ds ' -e '^[0-9]*:\.ie c'
    fi
    for device in utf8 ascii; do
        warnings=$(groff -man -T"$device" -ww -z "$page" 2>&1)
        [ -z "$warnings" ] || fail "$name, groff -T$device: $warnings"
    done
    if ! groff -man -Tascii -P-cbou "$page" 2>/dev/null | LC_ALL=C grep -q 'SEE ALSO'; then
        fail "$name: no SEE ALSO in the ASCII rendering"
    fi
done
if [ -n "$build" ]; then
    prefix=$(mktemp -d "${TMPDIR:-/tmp}/talvek-install-XXXXXX")
    if cmake --install "$build" --prefix "$prefix" >/dev/null; then
        for page in $pages; do
            name=$(basename "$page")
            [ -f "$prefix/share/man/man1/$name" ] || fail "cmake --install leaves out $name"
            [ -x "$prefix/bin/${name%.1}" ] || fail "cmake --install installs no ${name%.1} for its page"
        done
    else
        fail "cmake --install $build failed"
    fi
    rm -rf "$prefix"
fi
[ "$failed" = 0 ] && echo "every page renders cleanly: $(echo $pages | wc -w) pages"
exit $failed
