#!/bin/sh
# Lints the man page: neither mandoc nor groff may report anything, and the
# page must carry the project's version.
#   man-lint.sh PAGE VERSION
# Skipped (77) when a linter is missing, except under CI.
set -u
page=$1 version=$2

. "$(dirname "$0")/need-tools.sh"
need_tools "mandoc, groff-base" mandoc groff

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
