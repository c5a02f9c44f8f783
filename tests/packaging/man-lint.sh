#!/bin/sh
# Lints the man page: neither mandoc nor groff may report anything, and the
# page must carry the project's version.
#   man-lint.sh PAGE VERSION
# Exits 77 (skipped) when a linter is missing, unless CI is set: there a
# missing linter is a failure.
set -u
page=$1 version=$2

for tool in mandoc groff; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$tool not found (Debian packages: mandoc, groff-base)"
        [ -n "${CI:-}" ] && exit 1
        exit 77
    fi
done

status=0
out=$(mandoc -Tlint -W warning "$page" 2>&1) || status=1
[ -z "$out" ] || { printf 'mandoc:\n%s\n' "$out"; status=1; }

out=$(groff -man -ww -z "$page" 2>&1) || status=1
[ -z "$out" ] || { printf 'groff:\n%s\n' "$out"; status=1; }

if ! grep -q "^\.TH DISPVOP 1 [^ ]* \"dispvop $version\"" "$page"; then
    echo "the .TH line does not name version $version"
    status=1
fi
exit $status
