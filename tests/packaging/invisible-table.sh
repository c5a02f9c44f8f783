#!/bin/sh
# Checks that the man page lists the ranges of the table of invisible code
# points, then regenerates the table from the installed Unicode data and
# compares it with the one in src/: any difference fails. The second part
# is skipped (77) when the installed data are of another Unicode version
# than the table, or, except under CI, when they are missing.
#   invisible-table.sh TABLE GENERATOR PAGE [UNICODE_DIR]
set -u
table=$1 generator=$2 page=$3 dir=${4:-/usr/share/unicode}

. "$(dirname "$0")/need-tools.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each range as "first last", in hexadecimal: from the table's entries, and
# from the page's "U+00AD, ..., U+0600 to U+0605, ... and U+E0000 to U+E0FFF."
sed -n 's/^ *{0x\([0-9A-F]*\), 0x\([0-9A-F]*\)},.*/\1 \2/p' "$table" >"$work/table"
sed -n '/^\.\\" invisible-ranges/,/\.$/{/^\./d;p}' "$page" | tr '\n' ' ' |
    sed -e 's/ and /, /' -e 's/\. *$//' | tr ',' '\n' |
    sed -n 's/^ *U+\([0-9A-F]*\)\( to U+\([0-9A-F]*\)\)\{0,1\} *$/\1 \3/p' |
    awk '{ print $1, ($2 == "" ? $1 : $2) }' >"$work/page"
if [ ! -s "$work/table" ] || ! cmp -s "$work/table" "$work/page"; then
    echo "$page does not list the ranges of $table:"
    diff "$work/table" "$work/page"
    exit 1
fi

for f in DerivedCoreProperties.txt UnicodeData.txt; do
    if [ ! -f "$dir/$f" ]; then
        [ -n "${CI:-}" ] && { echo "$dir/$f not found (Debian package unicode-data)"; exit 1; }
        skip "$dir/$f not found (Debian package unicode-data)"
    fi
done
installed=$(sed -n '1s/^# DerivedCoreProperties-\([0-9.]*[0-9]\)\.txt$/\1/p' "$dir/DerivedCoreProperties.txt")
ours=$(sed -n 's|^// Unicode version: ||p' "$table")
[ -n "$ours" ] || { echo "$table names no Unicode version"; exit 1; }
if [ "$installed" != "$ours" ]; then
    skip "the table is from Unicode $ours, the installed data are from Unicode ${installed:-unknown}"
fi

sh "$generator" "$dir" >"$work/generated" || exit 1
diff -u "$table" "$work/generated" || { echo "$table differs from what $generator makes of $dir"; exit 1; }
