#!/bin/sh
# Runs every example of the README, of the man page and the marked ones of
# docs/building.md, and checks that it does what the text around it says.
# Every example block of the README and the page must be marked
# (doc-blocks.sh) with a name that this script knows, so an example added
# without a check here fails. The README's install, uninstall and package
# commands are run by install-layout.sh and deb-check.sh; its quick start's
# build by .ci/run, in a fresh clone.
#   examples.sh PAGE README BUILDING DISPVOP MKVOP SHOW_NAMES [EMULATOR...]
# With an emulator (a cross build), the programs are started through it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
absolute() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
page=$(absolute "$1") readme=$(absolute "$2") building=$(absolute "$3")
dispvop=$(absolute "$4") mkvop=$(absolute "$5") show_names=$(absolute "$6")
shift 6
src=$(dirname "$readme")
export LC_ALL=C
. "$here/doc-blocks.sh"

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
mkdir bin build restore restore/subdir examples empty empty/restore tmp home
# mktemp in an example makes its directory here; shown in the text as the
# default /tmp/tmp.XXXXXXXXXX.
export TMPDIR="$dir/tmp"
untemp() { sed "s|$TMPDIR/tmp\.[A-Za-z0-9]\{10\}|/tmp/tmp.XXXXXXXXXX|g"; }

# install_program FILE PROGRAM [EMULATOR...]: FILE runs PROGRAM, through
# the emulator if there is one, and adds a line to the file runs at each
# start.
quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }
install_program() {
    to=$1 program=$2
    shift 2
    {
        echo '#!/bin/sh'
        echo "echo >>$(quote "$dir/runs")"
        printf 'exec'
        for word in "$@" "$program"; do printf ' %s' "$(quote "$word")"; done
        echo ' "$@"'
    } >"$to"
    chmod +x "$to"
}
install_program bin/dispvop "$dispvop" "$@"
install_program bin/mkvop "$mkvop" "$@"
# The README calls the programs as the quick start builds them.
ln -s ../bin build/release
PATH=$dir/bin:$PATH

status=0
fail() { printf '%s\n' "$*"; status=1; }

# The README's commands that need only the quick start's build run as
# shown in a copy of the checkout, its files as they are now, where
# build/release holds what the quick start builds, with no more in PATH
# than the system's; afterwards git must find nothing new in it.
copy=
if command -v git >/dev/null 2>&1 && git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    copy=$dir/checkout
    mkdir "$copy"
    (cd "$src" && git ls-files -z -co --exclude-standard | tar --null -T - -cf -) | (cd "$copy" && tar -xf -)
    (cd "$copy" && git -c init.defaultBranch=main init -q && git add -A &&
        git -c user.name=examples -c user.email=examples@example.invalid commit -qm copy) >/dev/null ||
        { fail "the copy of the checkout cannot be committed"; copy=; }
fi
if [ -n "$copy" ]; then
    mkdir -p "$copy/build/release/libexec/dispvop"
    install_program "$copy/build/release/dispvop" "$dispvop" "$@"
    install_program "$copy/build/release/mkvop" "$mkvop" "$@"
    install_program "$copy/build/release/libexec/dispvop/show-names" "$show_names" "$@"
elif [ -n "${CI:-}" ]; then
    fail "the README's commands are not run in a copy of the checkout: no git, or $src is no git work tree"
else
    echo "note: the README's commands run outside a copy of the checkout: no git, or $src is no git work tree"
fi
# as_shown TEXT: runs TEXT in the copy, or here without one.
as_shown() {
    if [ -n "$copy" ]; then
        (cd "$copy" && env -i PATH=/usr/bin:/bin HOME="$dir/home" TMPDIR="$TMPDIR" LC_ALL=C sh -c "$1")
    else
        sh -c "$1"
    fi
}
# output_block NAME: the README's block that follows the line
# "<!-- example-output: NAME -->".
output_block() {
    awk -v mark="<!-- example-output: $1 -->" '
        on && /^```$/ { exit }
        on { print }
        prev == mark && /^```$/ { on = 1 }
        { prev = $0 }' "$readme"
}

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
mkfifo restore/fifo
# Names with a line end: one that, listed bare, forges the first line of a
# report for missing.part; and one that ends in its line end.
forged='done.part
missing.part: REPORT.TXT  (1999-03-05 12:34:56 <difference of time = 9:00:00>)'
m --restored 1-6 "restore/$forged"
m --restored 1 'restore/end
'
# The recipes, as the README and the man page run them.
cp "$(dirname "$readme")/examples/incomplete.sh" "$(dirname "$readme")/examples/complete.sh" examples/

# recipe NAME TEXT: the incomplete or complete recipe, on the tree above
# as TEXT gives it, and its script on the same files named bare, through a
# pipe, and with a dispvop that prints nothing: what each lists, says on
# standard error, and the exit status.
recipe() {
    name=$1 text=$2
    if [ "$name" = incomplete ]; then
        printf '%s\n' \
            'restore/-h: A.B  (x y <z: missing volumes 1, 3, 4, 5, 6' \
            'restore/done.part?missing.part: REPORT.TXT  (1999-03-05 12:34:56 <difference of time = 9:00:00>): not judged: the name holds a line end, shown as ?' \
            'restore/end?: not judged: the name holds a line end, shown as ?' \
            'restore/fifo: not an intermediate vop file' \
            'restore/junk: not an intermediate vop file' \
            'restore/junk!!!: not an intermediate vop file' \
            'restore/many.part: no volume listed: over 250 volumes' \
            'restore/missing.part: missing volumes 3, 6' \
            'restore/negative.part: missing volumes 1, 2, 3, 4, 5, 6' \
            'restore/nocount.part: no volume listed: volume count 0 or less' \
            'restore/nodtime.part: missing volumes 2, 3, 4, 5, 6' \
            'restore/subdir: not read: file read error' \
            'restore/zero.part: no volume listed: volume count unknown' >want
        : >want-err
    else
        printf '%s\n' restore/done.part 'restore/x  (a b <c>)over 250 !!!' >want
        echo 'complete.sh: complete, not listed as its name holds a line end: restore/done.part?missing.part: REPORT.TXT  (1999-03-05 12:34:56 <difference of time = 9:00:00>)' >want-err
    fi
    ran() {
        cmp -s want got || { fail "$1 lists:"; cat got; echo "instead of:"; cat want; }
        cmp -s want-err err || { fail "$1 says on standard error:"; cat err; echo "instead of:"; cat want-err; }
    }
    # The subdirectory cannot be read: dispvop's status 2.
    st=0; sh -c "$text" >got 2>err || st=$?
    [ $st -eq 2 ] || fail "the $name recipe ends with status $st, not 2"
    ran "the $name recipe"
    [ "$doc" = readme ] || return 0
    script=$dir/examples/$name.sh
    sed 's|^restore/||' want >want.bare && mv want.bare want
    sed 's|: restore/|: |' want-err >want.bare && mv want.bare want-err
    st=0; (cd restore && sh "$script" *) >got 2>err || st=$?
    [ $st -eq 2 ] || fail "$name.sh on bare names ends with status $st, not 2"
    ran "$name.sh on bare names"
    # A pipe has no length, so no ID block can be found at its end.
    printf '%s\n' '/dev/stdin: not an intermediate vop file' >want
    [ $name = complete ] && : >want
    : >want-err
    st=0; cat restore/done.part | sh "$script" /dev/stdin >got 2>err || st=$?
    [ $st -eq 0 ] || fail "$name.sh on a pipe ends with status $st"
    ran "$name.sh on a pipe"
    # No dispvop in PATH: a message, and the shell's status for a command
    # not found.
    st=0; env PATH="$dir/empty" /bin/sh "$script" restore/done.part >got 2>err || st=$?
    [ $st -eq 127 ] && [ ! -s got ] && [ "$(cat err)" = "$name.sh: dispvop is not in PATH" ] ||
        fail "$name.sh without dispvop in PATH ends with status $st, saying: $(cat err)"
    # No report at all, as when dispvop cannot write: every file is listed
    # as not judged, and the status is dispvop's.
    mkdir -p silent
    printf '#!/bin/sh\nexit 2\n' >silent/dispvop
    chmod +x silent/dispvop
    if [ $name = incomplete ]; then
        printf '%s\n' 'restore/done.part: not judged: no report' 'restore/fifo: not judged: no report' >want
    else
        : >want
        echo 'complete.sh: 2 file(s) not judged, as their report is missing' >want-err
    fi
    st=0; PATH=$dir/silent:$PATH sh "$script" restore/done.part restore/fifo >got 2>err || st=$?
    [ $st -eq 2 ] || fail "$name.sh without reports ends with status $st, not 2"
    ran "$name.sh without reports"
}

# check NAME TEXT: runs the example NAME, whose text is TEXT.
check() {
    name=$1 text=$2
    case $name in
    quick-start)
        # After the build, the command that runs the tool.
        run=${text##*&& }
        as_shown "$run" >got || fail "$run fails"
        awk '/^<!-- example-output -->$/ { on = 1; next } on && /^```/ { if (++fences == 2) exit; next } on' \
            "$readme" >want
        cmp -s want got || { fail "$run prints, not as the README shows:"; diff want got; } ;;
    first-try)
        # Three files in a new temporary directory, the two recipes on them.
        st=0; as_shown "$text" >out 2>err || st=$?
        untemp <out >got
        output_block first-try >want
        [ $st -eq 0 ] || fail "the first-try example ends with status $st"
        [ -s want ] && cmp -s want got || { fail "the first-try example prints:"; cat got; cat err; }
        [ ! -s err ] || { fail "the first-try example says on standard error:"; cat err; }
        # The question comes right after the quick start, and its first
        # command within the README's first 400 words.
        [ "$(grep '^## ' "$readme" | sed -n 2p)" = "## Which files are complete?" ] &&
            [ "$(awk '/^## / { h = $0 } /^<!-- example: first-try -->$/ { print h; exit }' "$readme")" = \
                "## Which files are complete?" ] ||
            fail "the section after the quick start is not \"Which files are complete?\", holding the first try"
        first=$(printf '%s\n' "$text" | head -n 1)
        words=$(awk -v line="$first" '{ print } $0 == line { exit }' "$readme" | wc -w)
        [ "$words" -le 400 ] || fail "the first try's first command ends at word $words of the README, past 400" ;;
    problem)
        # The version, the listing and the ID block, for a file of the
        # user's, run as a user would: line by line.
        mkdir -p problem/restore
        cp backup.part problem/restore/
        printf '%s\n' "$text" >lines
        [ "$(wc -l <lines)" -eq 3 ] || fail "the problem example is not three commands: $text"
        while IFS= read -r line <&4; do
            st=0; (cd problem && sh -c "$line") >got 2>&1 || st=$?
            case $line in
            dispvop) [ $st -eq 1 ] && head -n 1 got | grep -q ' Ver\. [0-9]' || fail "$line prints: $(cat got)" ;;
            ls*) [ $st -eq 0 ] && grep -q ' restore/backup\.part$' got || fail "$line prints: $(cat got)" ;;
            tail*) [ $st -eq 0 ] && head -n 1 got | grep -q '^0000000 00 01 00 02 ' && [ "$(tail -n 1 got)" = 0000260 ] ||
                fail "$line prints: $(cat got)" ;;
            *) fail "the problem example runs $line, which no check knows" ;;
            esac
        done 4<lines ;;
    big-data)
        # A data area of 2 GiB or more cannot be recorded, whatever the
        # recorded fields are made to say.
        out=$(sh -c "$text" | untemp) || fail "the big-data example fails"
        [ "$out" = "/tmp/tmp.XXXXXXXXXX/big.part: not an intermediate vop file." ] ||
            fail "the big-data example prints: $out" ;;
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
        # The man page names the installed copy.
        recipe "$name" "$(printf '%s\n' "$text" | sed 's|/usr\(/local\)\{0,1\}/share/doc/dispvop/examples/|examples/|')" ;;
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
        printf '%s\n' '/tmp/tmp.XXXXXXXXXX/try.part: TRY.BIN  (1999-03-05 12:34:56 <difference of time = 9:00:00>)' \
            '     restored volume(s) => 1, 2, 3' ' non restored volume(s) => 4, 5, 6' >want
        sh -c "$text" | untemp >got || fail "the mkvop example fails"
        cmp -s want got || { fail "the mkvop example prints:"; diff want got; } ;;
    negative)
        # The volume count of a negative volume size: 1, then 0.
        sh -c "$text" | untemp >got || fail "the negative example fails"
        printf '%s\n' '/tmp/tmp.XXXXXXXXXX/f.part: REPORT.TXT  (1999-03-05 12:34:56 <difference of time = 9:00:00>)' \
            '     restored volume(s) => 1' ' non restored volume(s) => ' \
            '/tmp/tmp.XXXXXXXXXX/g.part: REPORT.TXT  (1999-03-05 12:34:56 <difference of time = 9:00:00>)' \
            '     restored volume(s) => ' ' non restored volume(s) => ' >want
        cmp -s want got || { fail "the negative example prints:"; diff want got; } ;;
    pipe)
        out=$(as_shown "$text") || fail "$text fails"
        [ "$out" = "/dev/stdin: not an intermediate vop file." ] || fail "$text prints: $out" ;;
    mkvop-refuses)
        st=0; sh -c "$text" 2>err || st=$?
        left=$(find "$TMPDIR" -name big.part)
        [ $st -eq 2 ] && [ -z "$left" ] && grep -q 'is more than the recorded size and offset hold' err ||
            { fail "$text ends with status $st, leaving: $left"; cat err; } ;;
    tests)
        # The one command that builds and runs the suite, which CI runs.
        grep -qxF "$text" "$src/.ci/run" || fail ".ci/run does not run $text" ;;
    install | uninstall | package) ;;
    *) fail "example $name is run by no check" ;;
    esac
}

doc_marks "$readme" "$page" "$building" >marks
[ -s marks ] || fail "no example found"
while read -r doc name <&3; do
    case $doc in
    readme | man | building)
        case $doc in
        readme) text=$(readme_block "$name" "$readme") ;;
        building) text=$(readme_block "$name" "$building") ;;
        man) text=$(man_block "$name" "$page") ;;
        esac
        check "$name" "$text" ;;
    unmarked) fail "the example block at $name carries no mark" ;;
    lost) fail "the mark $name is on no example block" ;;
    esac
done 3<marks
# docs/building.md on skipped tests: each test it names exists, a check
# whose tool is missing fails under CI, and the stress run's skip says how
# to turn it on.
for t in $(grep -o '`[A-Z][A-Za-z]*\.[A-Z][A-Za-z]*`' "$building" | tr -d '`' | sort -u); do
    grep -rqE "^TEST(_F)?\(${t%%.*}, ${t#*.}\)" "$src/tests" || fail "docs/building.md names $t, which is no test"
done
st=0; (CI=1 DISPVOP_SKIP_LOG=; . "$here/need-tools.sh"; need_tools nothing dispvop-no-such-tool) >/dev/null || st=$?
[ $st -eq 1 ] || fail "need_tools with CI set and a tool missing ends with status $st, not 1"
grep -q -- '-DDISPVOP_STRESS_RUNS=N' "$src/tests/e2e/stress_test.cpp" && grep -q -- '-DDISPVOP_STRESS_RUNS=' "$building" ||
    fail "the stress run's skip or docs/building.md does not say how to turn it on"

# The page's date is that of the newest changelog entry that changes the
# page, as docs/building.md's rule has it: the first whose text speaks of
# the man page.
changed=$(awk '
    /^dispvop [(]/ { text = ""; next }
    /^ -- / { if (text ~ /man page/) { print; exit } next }
    { sub(/^ +/, ""); text = text " " $0 }' "$src/packaging/changelog" |
    sed -E 's/.*, ([0-9]{2}) ([A-Z][a-z]{2}) ([0-9]{4}) .*/\3 \2 \1/' |
    awk '{ m = index("JanFebMarAprMayJunJulAugSepOctNovDec", $2); if (m) printf "%s-%02d-%s\n", $1, (m + 2) / 3, $3 }')
dated=$(sed -n 's/^\.TH DISPVOP 1 \([^ ]*\) .*/\1/p' "$page")
[ -n "$changed" ] && [ "$dated" = "$changed" ] ||
    fail "the man page is dated ${dated:-nothing}, its newest change in packaging/changelog ${changed:-nowhere}"

# The pool's threshold is the man page's, and given there alone.
serial=$(sed -n 's/.*constexpr std::size_t serial_files = \([0-9]*\);.*/\1/p' "$src/src/pool_limits.h")
awk '/^\.\\" serial-files:/ { on = 1; next } on { print; exit }' "$page" | grep -q "(more than $serial files named,$" ||
    fail "the man page's CAVEATS do not give the threshold of $serial files"
[ -n "$serial" ] && ! grep -q "$serial" "$readme" || fail "the README gives the threshold ${serial:-?}; the man page alone does"

# The examples run as shown leave the checkout as it was.
if [ -n "$copy" ]; then
    new=$(cd "$copy" && git status --porcelain)
    [ -z "$new" ] || fail "after the README's commands, git status in the checkout shows: $new"
fi
exit $status
