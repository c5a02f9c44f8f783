#!/bin/sh
# Runs hardening-check on the built tool and on the copy that
# `cmake --install --strip` makes of it: each must be a PIE with a stack
# protector, fortified libc calls, read-only relocations and immediate
# binding. Control-flow marks are not asked for: Debian 12's own start
# files carry none, so no program linked there has them.
#   hardening.sh CMAKE BUILD_DIR BINARY
# Skipped (77) when hardening-check is missing, except under CI.
set -u
cmake=$1 build=$2 bin=$3

. "$(dirname "$0")/need-tools.sh"
need_tools devscripts hardening-check

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" --strip >/dev/null || exit 1

status=0
for b in "$bin" "$prefix/bin/dispvop"; do
    report=$(hardening-check --nocfprotection "$b")
    for line in "Position Independent Executable" "Stack protected" \
                "Fortify Source functions" "Read-only relocations" "Immediate binding"; do
        printf '%s\n' "$report" | grep -q "^ $line: yes" || { printf '%s\n' "$report"; status=1; break; }
    done
done
exit $status
