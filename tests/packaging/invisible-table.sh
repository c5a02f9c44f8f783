#!/bin/sh
# Regenerates the table of invisible code points from the installed Unicode
# data and compares it with the one in src/: any difference fails. Skipped
# (77) when the installed data are of another Unicode version than the
# table, or, except under CI, when they are missing.
#   invisible-table.sh TABLE GENERATOR [UNICODE_DIR]
set -u
table=$1 generator=$2 dir=${3:-/usr/share/unicode}

for f in DerivedCoreProperties.txt UnicodeData.txt; do
    if [ ! -f "$dir/$f" ]; then
        echo "$dir/$f not found (Debian package unicode-data)"
        [ -n "${CI:-}" ] && exit 1
        exit 77
    fi
done
installed=$(sed -n '1s/^# DerivedCoreProperties-\([0-9.]*[0-9]\)\.txt$/\1/p' "$dir/DerivedCoreProperties.txt")
ours=$(sed -n 's|^// Unicode version: ||p' "$table")
[ -n "$ours" ] || { echo "$table names no Unicode version"; exit 1; }
if [ "$installed" != "$ours" ]; then
    echo "the table is from Unicode $ours, the installed data are from Unicode ${installed:-unknown}"
    exit 77
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
sh "$generator" "$dir" >"$out" || exit 1
diff -u "$table" "$out" || { echo "$table differs from what $generator makes of $dir"; exit 1; }
