#!/bin/sh
# Every wait of the tool's threads is sleep_until's (src/eventcount.h),
# which announces the waiter and only then looks at its condition: a wait
# made of an eventcount's parts anywhere else may look first and sleep
# through the notify that came in between, which no run shows reliably.
#   one-way-to-wait.sh SRC_DIR
set -u
src=$1
found=$(grep -nE '(\.|->)(prepare|cancel|wait)\(' "$src"/*.cpp "$src"/*.h | grep -v "^$src/eventcount\.h:")
if [ -n "$found" ]; then
    echo "waits made of an eventcount's parts, not of sleep_until:"
    echo "$found"
    exit 1
fi
