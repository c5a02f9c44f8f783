#!/bin/sh
# Configures the source tree with GoogleTest out of reach: the configure
# must stop and say which package to install, and which preset builds
# without the tests.
#   gtest-hint.sh CMAKE SOURCE_DIR
set -u
cmake=$1 src=$2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if "$cmake" -S "$src" -B "$work" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DDISPVOP_HARDEN=OFF \
    >"$work/log" 2>&1; then
    echo "configured without GoogleTest"
    exit 1
fi
tr -s ' \n' '  ' <"$work/log" | grep -q 'install the Debian package libgtest-dev, or build without the tests with the release preset' || {
    echo "no hint among:"
    cat "$work/log"
    exit 1
}
