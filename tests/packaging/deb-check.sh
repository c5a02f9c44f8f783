#!/bin/sh
# Builds the Debian package into a scratch directory and checks its files,
# modes and owners, its control fields, and lintian's verdict: no error.
#   deb-check.sh CPACK BUILD_DIR SOURCE_DIR VERSION
# VERSION is the package's, with its epoch; the file name leaves it out.
# Skipped (77) when a tool is missing, except under CI.
set -u
cpack=$1 build=$2 src=$3 version=$4

. "$(dirname "$0")/need-tools.sh"
. "$(dirname "$0")/doc-blocks.sh"
need_tools "dpkg-dev, file, lintian" dpkg-deb dpkg-shlibdeps file lintian

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1; then
    cat "$out/cpack.log"
    exit 1
fi
deb=$out/dispvop_${version#*:}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { echo "no $deb"; ls "$out"; exit 1; }

status=0
fail() { echo "$*"; status=1; }

dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' >"$out/got"
cat >"$out/want" <<'LIST'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/dispvop
drwxr-xr-x root/root ./usr/libexec/
drwxr-xr-x root/root ./usr/libexec/dispvop/
-rwxr-xr-x root/root ./usr/libexec/dispvop/show-names
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/dispvop/
-rw-r--r-- root/root ./usr/share/doc/dispvop/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/dispvop/copyright
drwxr-xr-x root/root ./usr/share/doc/dispvop/examples/
-rw-r--r-- root/root ./usr/share/doc/dispvop/examples/complete.sh
-rw-r--r-- root/root ./usr/share/doc/dispvop/examples/incomplete.sh
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/dispvop.1.gz
LIST
cmp -s "$out/want" "$out/got" || { fail "package contents differ:"; diff "$out/want" "$out/got"; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = dispvop ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
field Maintainer | grep -Eqx '[^<>]*[^<> ] <[^<>@ ]+@[^<>@ ]+>' ||
    fail "Maintainer is not 'Name <address>': $(field Maintainer)"
field Description | head -n 1 | grep -qi '^dispvop' &&
    fail "the short description starts with the package name"
[ "$(field Description | wc -l)" -ge 2 ] || fail "no long description"
field Depends | grep -q '^libc6' || fail "Depends lacks the shared libraries: $(field Depends)"

dpkg-deb -x "$deb" "$out/root"
file -b "$out/root/usr/bin/dispvop" | grep -q ', stripped' || fail "usr/bin/dispvop is not stripped"
"$out/root/usr/bin/dispvop" "$src/examples/backup.part" >/dev/null ||
    fail "the packaged dispvop does not run"

# The README's package example installs the file that the package workflow
# writes, by a pattern that matches it alone.
pattern=$(readme_block package "$src/README.md" | sed -n 's|^apt install \./build/package/||p')
matched=$(cd "$out" && for f in $pattern; do echo "$f"; done)
[ -n "$pattern" ] && [ "$matched" = "$(basename "$deb")" ] ||
    fail "the README's package example installs ./build/package/$pattern, not $(basename "$deb")"
# The README names the file as it is on amd64.
[ "$(dpkg --print-architecture)" != amd64 ] || grep -qF "\`$(basename "$deb")\` on amd64" "$src/README.md" ||
    fail "the README does not name the file $(basename "$deb")"

lintian --tag-display-limit 0 "$deb" >"$out/lintian" 2>&1
lintian_status=$?
grep -v '^running with root privileges' "$out/lintian"
if [ $lintian_status -ne 0 ] || grep -q '^E:' "$out/lintian"; then
    fail "lintian reports errors"
fi
exit $status
