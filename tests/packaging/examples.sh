#!/bin/sh
# Runs every example of the README and of the man page and checks that it
# does what the text around it says. Every example block must be marked
# (doc-blocks.sh) with a name that this script knows, so an example added
# without a check here fails. The README's install, uninstall and package
# commands are run by install-layout.sh and deb-check.sh; its quick start's
# build by .ci/run, in a fresh clone.
#   examples.sh PAGE README DISPVOP MKVOP [EMULATOR...]
# With an emulator (a cross build), both programs are started through it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
absolute() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
page=$(absolute "$1") readme=$(absolute "$2") dispvop=$(absolute "$3") mkvop=$(absolute "$4")
shift 4
export LC_ALL=C
. "$here/doc-blocks.sh"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
mkdir bin build restore restore/subdir examples empty empty/restore

# bin/NAME runs PROGRAM, through the emulator if there is one, and adds a
# line to the file runs at each start.
quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }
install_program() {
    name=$1 program=$2
    shift 2
    {
        echo '#!/bin/sh'
        echo "echo >>$(quote "$dir/runs")"
        printf 'exec'
        for word in "$@" "$program"; do printf ' %s' "$(quote "$word")"; done
        echo ' "$@"'
    } >"bin/$name"
    chmod +x "bin/$name"
}
install_program dispvop "$dispvop" "$@"
install_program mkvop "$mkvop" "$@"
# The README calls the programs as the quick start builds them.
ln -s ../bin build/release
PATH=$dir/bin:$PATH

status=0
fail() { printf '%s\n' "$*"; status=1; }

# The files the examples are run on: the README's example file and a tree
# of files that are and are not known to be complete, with names that a
# careless pattern would cut wrongly.
cp "$(dirname "$readme")/examples/backup.part" examples/backup.part
cp examples/backup.part backup.part
m() { mkvop --data 5000 --bcnt 1000 "$@"; }
m --restored 1,2,4,5 --name SRC.TAR --time '2026-12-01 09:30:00' src.tar
m --restored 1,2,4,5 restore/missing.part
m --restored 1-6 restore/done.part
m --restored 1-6 'restore/x  (a b <c>)over 250 !!!'
m --restored 2 'restore/-h: A.B  (x y <z'
m --no-dtime --restored 1 restore/nodtime.part
m --dtime -5400 restore/negative.part
m --bcnt 1 restore/many.part
m --bcnt 0 restore/zero.part
m --bcnt -1 --restored 1-6 restore/nocount.part
echo junk >restore/junk
echo junk >'restore/junk!!!'
m --restored 3 restore/subdir/deep.part
echo junk >empty/restore/junk

# check NAME TEXT: runs the example NAME, whose text is TEXT.
check() {
    name=$1 text=$2
    case $name in
    quick-start)
        # After the build, the command that runs the tool.
        run=${text##*&& }
        sh -c "$run" >got || fail "$run fails"
        awk '/^<!-- example-output -->$/ { on = 1; next } on && /^```/ { if (++fences == 2) exit; next } on' \
            "$readme" >want
        cmp -s want got || { fail "$run prints, not as the README shows:"; diff want got; } ;;
    sample)
        dispvop src.tar >got
        printf '%s\n' "$text" >want
        cmp -s want got || { fail "sample report differs:"; diff want got; } ;;
    layout)
        # Each field in italics stands for text without a space (the file
        # name, for text without a colon); the rest is literal.
        pattern=$(printf '%s\n' "$text" | sed -e 's/\\fIfile\\fP/@F/' -e 's/\\fI[^\\]*\\fP/@/g' \
            -e 's/[][().*+?{}|^$]/\\&/g' -e 's/@F/[^:]+/' -e 's/@/[^ ]+/g')
        [ "$(printf '%s\n' "$text" | grep -c '\\fI')" -eq 1 ] || fail "layout not found: $text"
        dispvop src.tar | head -n 1 | grep -Eqx "$pattern" ||
            fail "the sample's first line is not laid out as $text" ;;
    one)
        out=$(sh -c "$text") || fail "$text fails"
        [ "$(printf '%s\n' "$out" | head -n 1 | cut -c 1-25)" = "backup.part: BACKUP.TAR  " ] ||
            fail "$text prints: $out" ;;
    directory)
        if out=$(sh -c "$text"); then fail "$text ends with status 0"; fi
        printf '%s\n' "$out" | grep -qx 'restore/subdir: file read error\.' ||
            fail "$text does not report the subdirectory: $out" ;;
    incomplete | complete)
        if [ "$name" = incomplete ]; then
            printf '%s\n' 'restore/-h: A.B  (x y <z' restore/many.part restore/missing.part \
                restore/negative.part restore/nocount.part restore/nodtime.part restore/zero.part >want
        else
            printf '%s\n' restore/done.part 'restore/x  (a b <c>)over 250 !!!' >want
        fi
        sh -c "$text" >got || fail "the $name example fails"
        cmp -s want got || { fail "the $name example lists:"; cat got; echo "instead of:"; cat want; } ;;
    tree)
        # Each line reports the .part files of the tree, in any order, in
        # one run for so few, and prints nothing where none matches.
        dispvop restore/*.part restore/subdir/*.part | sort >want
        printf '%s\n' "$text" >lines
        while IFS= read -r line <&4; do
            : >runs
            sh -c "$line" | sort >got
            cmp -s want got || { fail "$line reports:"; cat got; }
            [ "$(wc -l <runs)" -eq 1 ] || fail "$line starts dispvop $(wc -l <runs) times"
            out=$(cd empty && sh -c "$line" 2>&1) && [ -z "$out" ] ||
                fail "$line with no match prints: $out"
        done 4<lines ;;
    od)
        # The 260 bytes of the block, from the start of its header template.
        sh -c "$text" >got || fail "$text fails"
        head -n 1 got | grep -q '^0000000 00 01 00 02 ' && [ "$(tail -n 1 got)" = 0000260 ] ||
            { fail "$text prints:"; cat got; } ;;
    mkvop)
        printf '%s\n' 'try.part: TRY.BIN  (1999-03-05 12:34:56 <difference of time = 9:00:00>)' \
            '     restored volume(s) => 1, 2, 3' ' non restored volume(s) => 4, 5, 6' >want
        sh -c "$text" >got || fail "the mkvop example fails"
        cmp -s want got || { fail "the mkvop example prints:"; diff want got; } ;;
    install | uninstall | package) ;;
    *) fail "example $name is run by no check" ;;
    esac
}

doc_marks "$readme" "$page" >marks
[ -s marks ] || fail "no example found"
while read -r doc name <&3; do
    case $doc in
    readme) check "$name" "$(readme_block "$name" "$readme")" ;;
    man) check "$name" "$(man_block "$name" "$page")" ;;
    unmarked) fail "the example block at $name carries no mark" ;;
    lost) fail "the mark $name is on no example block" ;;
    esac
done 3<marks
exit $status
