#!/bin/sh
# Installs into a scratch prefix and checks that exactly the executable,
# the man page, the documentation, the recipes and their helper land there,
# with their modes, that
# the compressed files hold the sources, made with gzip -9n, and that the
# tool and its package carry the one version, the package and its
# changelog the one package version. Then runs the
# README's install and uninstall commands on this build.
#   install-layout.sh CMAKE BUILD_DIR SOURCE_DIR VERSION PACKAGE_VERSION
set -eu
cmake=$1 build=$2 src=$3 version=$4 package_version=$5
. "$(dirname "$0")/doc-blocks.sh"

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

status=0
fail() { echo "$*"; status=1; }

# Everything that is not a directory, with its mode.
(cd "$prefix" && find . ! -type d -printf '%m %P\n' | LC_ALL=C sort) >"$prefix.got"
cat >"$prefix.want" <<'LIST'
644 share/doc/dispvop/changelog.gz
644 share/doc/dispvop/copyright
644 share/doc/dispvop/examples/complete.sh
644 share/doc/dispvop/examples/incomplete.sh
644 share/man/man1/dispvop.1.gz
755 bin/dispvop
755 libexec/dispvop/show-names
LIST
cmp -s "$prefix.want" "$prefix.got" ||
    { fail "installed files differ:"; diff "$prefix.want" "$prefix.got" || true; }
rm -f "$prefix.want" "$prefix.got"

doc=$prefix/share/doc/dispvop
for pair in "share/man/man1/dispvop.1.gz man/dispvop.1" \
            "share/doc/dispvop/changelog.gz packaging/changelog"; do
    set -- $pair
    [ -f "$prefix/$1" ] || continue
    gzip -dc "$prefix/$1" | cmp -s - "$src/$2" || fail "$1 does not hold $2"
    # -n: no name flag (byte 3), no time stamp (bytes 4 to 7); -9: the
    # extra flags (byte 8) say maximum compression.
    [ "$(od -An -tu1 -j3 -N6 "$prefix/$1" | tr -s ' ')" = " 0 0 0 0 0 2" ] ||
        fail "$1 is not compressed with gzip -9n"
done
for f in copyright:packaging/copyright examples/incomplete.sh:examples/incomplete.sh \
         examples/complete.sh:examples/complete.sh; do
    [ ! -f "$doc/${f%%:*}" ] || cmp -s "$doc/${f%%:*}" "$src/${f#*:}" || fail "${f%%:*} differs from ${f#*:}"
done
# The installed recipes find their helper beside the installed tool: on a
# terminal, a name is listed with dispvop's escapes.
mkdir "$prefix/a
b"
cp "$src/examples/backup.part" "$prefix/a
b/"
got=$(cd "$prefix" && PATH=$prefix/bin:$PATH script -qec "sh share/doc/dispvop/examples/incomplete.sh a?b/backup.part" /dev/null | tr -d '\r') ||
    fail "the installed incomplete.sh fails on a terminal: $got"
[ "$got" = 'a\012b/backup.part: not judged: the name holds a line end, shown as \012' ] ||
    fail "the installed incomplete.sh shows on a terminal: $got"
rm -rf "$prefix/a
b"

head -n 1 "$src/packaging/changelog" | grep -q "^dispvop ($package_version) " ||
    fail "the changelog's latest entry is not version $package_version"
# The tool's version, and +N for a later package of it.
case ${package_version#*:} in
"$version" | "$version+"[1-9]*) ;;
*) fail "package version $package_version is not $version or a +N of it" ;;
esac
banner=$("$prefix/bin/dispvop" | head -n 1) || true
[ "$banner" = "$prefix/bin/dispvop  Ver. $version" ] || fail "the usage banner reads: $banner"

# The README's commands on this build, in a directory where build/release
# is this build: the install, given a scratch prefix with a space in its
# name in place of its default /usr/local, must install the tool, and the
# uninstall, as it stands, must remove every file of it.
readme() {
    text=$(readme_block "$1" "$src/README.md")
    [ -n "$text" ] || { fail "no $1 example in the README"; return 1; }
    (cd "$work" && PATH=$(dirname "$cmake"):$PATH sh -c "$text$2") >/dev/null ||
        { fail "the README's $1 fails: $text"; return 1; }
}
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT
mkdir "$work/build"
ln -s "$build" "$work/build/release"
grep -qx 'CMAKE_INSTALL_PREFIX:PATH=/usr/local' "$build/CMakeCache.txt" ||
    fail "the default prefix is not /usr/local"
root="$work/a root"
if readme install " --prefix '$root'"; then
    [ -x "$root/bin/dispvop" ] || fail "the README's install puts no bin/dispvop in the prefix"
    # The uninstall removes what the manifest lists: only files in the
    # scratch prefix, or it is not run.
    if grep -qv "^$root/" "$build/install_manifest.txt"; then
        fail "the manifest lists files outside $root:"
        cat "$build/install_manifest.txt"
    elif readme uninstall ""; then
        left=$(cd "$root" && find . ! -type d)
        [ -z "$left" ] || fail "the README's uninstall leaves: $left"
        # And the directories that the README says it leaves, here every
        # one, as the prefix did not exist.
        dirs=$(cd "$root" && find . -type d | LC_ALL=C sort | tr '\n' ' ')
        [ "$dirs" = ". ./bin ./libexec ./libexec/dispvop ./share ./share/doc ./share/doc/dispvop ./share/doc/dispvop/examples ./share/man ./share/man/man1 " ] ||
            fail "the README's uninstall leaves the directories $dirs"
        for d in share/doc/dispvop/examples share/doc/dispvop libexec/dispvop bin libexec share/man/man1 \
                 share/man share/doc share; do
            grep -q "\`$d\`" "$src/README.md" || fail "the README does not name $d among the directories left"
        done
    fi
fi
exit $status
