#!/bin/sh
# Runs hardening-check on the built tool and on the copy that
# `cmake --install --strip` makes of it, with the options that the
# hardening table of docs/building.md gives: every line of the report must
# read as that table says (yes, or the state it explains), the check must
# pass with exactly those options and fail without any one of them, and
# .ci/run must run the same command.
#   hardening.sh CMAKE BUILD_DIR BINARY DOC CI_SCRIPT
# Skipped (77) when hardening-check is missing, except under CI.
set -u
cmake=$1 build=$2 bin=$3 doc=$4 ci=$5

. "$(dirname "$0")/need-tools.sh"
need_tools devscripts hardening-check

status=0
fail() { printf '%s\n' "$*"; status=1; }

# The table's rows as "LINE|STATE", and the documented command.
rows=$(awk -F '|' '
    /^[|] `hardening-check` line [|]/ { on = 1; next }
    on && !/^[|]/ { exit }
    on && !/^[|]-/ {
        line = $2; state = $4
        gsub(/^ +| +$/, "", line); sub(/^ +/, "", state); sub(/[^a-z].*/, "", state)
        print line "|" state
    }' "$doc")
command=$(grep -m 1 '^hardening-check ' "$doc")
[ -n "$rows" ] && [ -n "$command" ] || { echo "no hardening table or command in $doc"; exit 1; }
options=$(printf '%s\n' "$command" | tr ' ' '\n' | grep '^--')
grep -qxF "$command" "$ci" || fail "$ci does not run the documented command: $command"

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" --strip >/dev/null || exit 1

for b in "$bin" "$prefix/bin/dispvop"; do
    # shellcheck disable=SC2086 # one word each
    report=$(hardening-check $options "$b") || fail "hardening-check $options fails on $b"
    [ "$(printf '%s\n' "$report" | grep -c '^ ')" -eq "$(printf '%s\n' "$rows" | wc -l)" ] ||
        fail "the report has lines that the table does not document"
    while IFS='|' read -r line state; do
        printf '%s\n' "$report" | grep -q "^ $line: $state" || fail "$line is not $state"
    done <<ROWS
$rows
ROWS
    for option in $options; do
        others=$(printf '%s\n' "$options" | grep -vxF -- "$option")
        # shellcheck disable=SC2086
        hardening-check $others "$b" >/dev/null && fail "$option is documented but not needed"
    done
    [ $status -eq 0 ] || { printf '%s\n' "$report"; break; }
done
exit $status
